#include "app/usage_report.hpp"

#include "card/pkcs11_error.hpp"
#include "core/paths.hpp"
#include "telemetry/telemetry_hooks.hpp"

namespace tarvikvx {

std::string signErrorCode(const platform::Error* error)
{
    if (error == nullptr)
        return {};
    if (const auto* card = platform::errors::as<Pkcs11Error>(*error))
        return card->Code;
    return "sign_failed";
}

std::shared_ptr<Telemetry> createUsageReport()
{
    std::shared_ptr<Telemetry> report = NewTelemetry(telemetryStatePath(), telemetryAllowed);
    setHelperTelemetry(report);
    setSignRecorder([](int attempts, int successes, const platform::Error* error) {
        if (const std::shared_ptr<Telemetry> t = HelperTelemetry())
            t->RecordSign(attempts, successes, signErrorCode(error));
    });
    return report;
}

Telemetry::Vendors loadedVendorsOf(std::shared_ptr<ReaderStatusSource> readers)
{
    return [readers = std::move(readers)] {
        return readers ? readers->loadedVendorIDs() : std::vector<std::string>{};
    };
}

} // namespace tarvikvx
