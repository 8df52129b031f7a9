#pragma once

// "/api/local-import" (a local program deposits a file and gets a one-time token) and
// "/api/local-import/TOKEN" (the web editor fetches the bytes once).

#include <memory>
#include <string>

#include "handoff/local_import.hpp"
#include "platform/http/types.hpp"

namespace tarvikvx {

// The outcome of the deposit's header and query checks; status 0: the deposit may go on.
struct LocalImportCheck {
    int status = 0;
    std::string code;
    std::string message;
};

// Origin (none or empty), then Content-Type (exactly application/octet-stream), then intent.
LocalImportCheck checkLocalImportRequest(const platform::http::Request& request);

platform::http::Handler LocalImportHandler(std::shared_ptr<handoff::LocalImportStore> store);
platform::http::Handler LocalImportFileHandler(std::shared_ptr<handoff::LocalImportStore> store);

} // namespace tarvikvx
