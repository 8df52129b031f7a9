/*
 * Derives every address and user-facing text from the build's base URL. A Site keeps the base and
 * its host, each URL method appends a fixed path, and queryEscape makes a token fit a query
 * string.
 */
#include "core/site.hpp"

#include "build_settings.hpp"

namespace tarvikvx {
namespace {

std::string hostOf(std::string_view url)
{
    if (const auto scheme = url.find("://"); scheme != std::string_view::npos)
        url.remove_prefix(scheme + 3);
    if (const auto end = url.find_first_of("/?#"); end != std::string_view::npos)
        url = url.substr(0, end);
    if (const auto at = url.rfind('@'); at != std::string_view::npos)
        url.remove_prefix(at + 1);
    return std::string(url);
}

} // namespace

// host_ is declared after base_, so hostOf reads the moved-in base_, not the moved-from argument.
Site::Site(std::string base) : base_(std::move(base)), host_(hostOf(base_)) {}

std::string Site::rootURL() const { return base_; }
std::string Site::settingsPageURL() const { return base_ + "/helper-durumu"; }
std::string Site::certRenewalGuideURL() const { return base_ + "/tarvi-sertifika-bulunamadi"; }
std::string Site::editorImportURL(std::string_view token) const
{
    return base_ + "/editor?localImportToken=" + queryEscape(token);
}
std::string Site::telemetryEndpointURL() const { return base_ + "/api?action=HELPER_TELEMETRY"; }
std::string Site::openSiteMenuText() const { return host_ + "'u Aç"; }
std::string Site::settingsTooltip() const { return "Detaylı durum ve ayarlar (" + host_ + " girişi gerekir)"; }
std::string Site::manualUpdateText() const { return host_ + "/indir adresinden güncelleyebilirsin."; }

const Site& site()
{
    // Built on the first call and shared after.
    static const Site s{std::string(build::kSiteUrl)};
    return s;
}

std::string queryEscape(std::string_view s)
{
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(s.size());
    for (const char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
            c == '.' || c == '~') {
            out.push_back(ch);
        } else if (c == ' ') {
            out.push_back('+');
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 0x0F]);
        }
    }
    return out;
}

} // namespace tarvikvx
