#include "card/pkcs11_error.hpp"

#include <utility>

namespace tarvikvx {

platform::Error pkcs11Error(std::string code, std::string message, std::string pinStatus)
{
    std::string text = message;
    return platform::Error::typed(std::move(text),
                                  Pkcs11Error{std::move(code), std::move(message), std::move(pinStatus)});
}

platform::Error pkcs11Error(std::string code, std::string message, const platform::Error& cause)
{
    std::string text = message;
    return platform::Error::typed(std::move(text), Pkcs11Error{std::move(code), std::move(message), {}, cause.text()});
}

std::string_view pinStatusMessage(std::string_view pinStatus)
{
    if (pinStatus == pinstatus::CountLow)
        return "Hatalı PIN. Deneme hakkınız azaldı; kartınızın kilitlenmemesi için PIN'inizi dikkatle girin.";
    if (pinStatus == pinstatus::FinalTry)
        return "Hatalı PIN. Son deneme hakkınız kaldı: bir kez daha yanlış girilirse kartınız kilitlenir.";
    if (pinStatus == pinstatus::Locked)
        return "PIN kilitlendi. Kilidi PUK kodunuzla açabilir ya da sertifika sağlayıcınıza başvurabilirsiniz.";
    return "Hatalı PIN.";
}

} // namespace tarvikvx
