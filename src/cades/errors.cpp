/*
 * Builds the user-facing cades errors. Each one wraps a cades::Error with a fixed Turkish message
 * and the caller's detail as the typed payload of a platform::Error whose text is that same
 * message.
 */
#include "cades/errors.hpp"

namespace tarvikvx::cades {

namespace {

platform::Error make(ErrorCode code, std::string_view message, std::string_view detail)
{
    Error e{code, std::string(message), std::string(detail)};
    std::string text = e.Message;
    return platform::Error::typed(std::move(text), std::move(e));
}

} // namespace

platform::Error invalidExistingSgn(std::string_view detail)
{
    return make(ErrorCode::invalidExistingSgn, "Mevcut imza dosyası çözümlenemedi.", detail);
}

// The cause's text becomes the detail, so the user still sees only the fixed message.
platform::Error invalidExistingSgn(const platform::Error& cause) { return invalidExistingSgn(cause.text()); }

platform::Error contentMismatch(std::string_view detail)
{
    return make(ErrorCode::contentMismatch,
                "Belge içeriği mevcut imzalarla uyuşmuyor. Belge imzadan sonra değiştirilmiş olabilir.", detail);
}

} // namespace tarvikvx::cades
