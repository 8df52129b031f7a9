#include "app/usage_report.hpp"

#include "api/card_errors.hpp"
#include "core/paths.hpp"

namespace tarvikvx {

std::string signErrorCode(const platform::Error* error)
{
    if (error == nullptr)
        return {};
    // The code the signing routes answered with: a card error's or a document error's own, else
    // "sign_failed".
    return cardFailure(*error, CardRequest::sign).code;
}

std::shared_ptr<Telemetry> createUsageReport()
{
    std::shared_ptr<Telemetry> report = NewTelemetry(telemetryStatePath(), telemetryAllowed);
    setHelperTelemetry(report);
    return report;
}

SignRecorder recordSignsInto(std::shared_ptr<Telemetry> report)
{
    return [report = std::move(report)](int attempts, int successes, const platform::Error* error) {
        report->RecordSign(attempts, successes, signErrorCode(error));
    };
}

Telemetry::Vendors loadedVendorsOf(std::shared_ptr<ReaderStatusSource> readers)
{
    return [readers = std::move(readers)] { return readers ? readers->loadedVendorIDs() : std::vector<std::string>{}; };
}

} // namespace tarvikvx
