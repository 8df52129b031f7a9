#pragma once

// The usage report's place in the helper: made while the user's state loads, fed by the signing
// routes, sending from a task once the server listens.

#include <memory>
#include <string>

#include "api/sign_recorder.hpp"
#include "app/server.hpp"
#include "platform/error.hpp"
#include "telemetry/telemetry.hpp"

namespace tarvikvx {

// The code a signing failure is counted under: the card error's code when there is one, otherwise
// "sign_failed"; "" for success. Only these fixed codes are ever kept, never an error's text.
std::string signErrorCode(const platform::Error* error);

// Makes HelperTelemetry from "telemetry.json".
std::shared_ptr<Telemetry> createUsageReport();

// The signing routes' recorder that counts into the report, under the codes of signErrorCode.
SignRecorder recordSignsInto(std::shared_ptr<Telemetry> report);

// The loaded vendor IDs for the report (empty without drivers).
Telemetry::Vendors loadedVendorsOf(std::shared_ptr<ReaderStatusSource> readers);

} // namespace tarvikvx
