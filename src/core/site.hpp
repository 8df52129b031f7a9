#pragma once

// The product's web site: every address and text the helper derives from the site's base URL (a
// build setting). Nothing else in the helper holds a copy of the address.

#include <string>
#include <string_view>

namespace tarvikvx {

class Site {
public:
    // base: "https://host", no path, no trailing slash.
    explicit Site(std::string base);

    const std::string& baseURL() const noexcept { return base_; }
    // The host part, for texts shown to the user.
    const std::string& host() const noexcept { return host_; }
    // The first default allowed origin (the base URL itself).
    const std::string& origin() const noexcept { return base_; }

    std::string rootURL() const;
    std::string settingsPageURL() const;
    std::string certRenewalGuideURL() const;
    // The web editor with a deposited file; the token is escaped as a query component.
    std::string editorImportURL(std::string_view token) const;
    std::string telemetryEndpointURL() const;

    // Menu item "<host>'u Aç".
    std::string openSiteMenuText() const;
    // Tooltip "Detaylı durum ve ayarlar (<host> girişi gerekir)".
    std::string settingsTooltip() const;
    // "<host>/indir adresinden güncelleyebilirsin."
    std::string manualUpdateText() const;

private:
    std::string base_;
    std::string host_;
};

// The site of this build.
const Site& site();

// Escapes text for use as a URL query component (space as "+", unreserved characters kept).
std::string queryEscape(std::string_view s);

} // namespace tarvikvx
