/*
 * Registers every API route on the router in one place. Each path is bound to its allowed methods
 * and to a handler built from the matching RouteParts member.
 */
#include "api/routes.hpp"

#include "api/api_certificate.hpp"
#include "api/api_inspect.hpp"
#include "api/api_local_import.hpp"
#include "api/api_logs.hpp"
#include "api/api_readers.hpp"
#include "api/api_sign.hpp"
#include "api/api_sign_batch.hpp"
#include "api/api_status.hpp"

namespace tarvikvx {

void registerRoutes(platform::http::Router& routes, const RouteParts& parts)
{
    // This route is registered with no method list, so health answers any method, unlike every
    // other route here.
    routes.handle("/api/health", HealthHandler);
    routes.handle("/api/readers", {"GET"}, ReadersHandler(parts.cards));
    routes.handle("/api/certificate", {"POST"}, CertificateHandler(parts.cards));
    routes.handle("/api/sign", {"POST"}, SignHandler(parts.cards, parts.recordSigns));
    routes.handle("/api/sign-batch", {"POST"}, SignBatchHandler(parts.cards, parts.recordSigns));
    routes.handle("/api/inspect-signature", {"POST"}, InspectSignatureHandler());
    routes.handle("/api/status", {"GET"}, StatusHandler(parts.status));
    routes.handle("/api/vendors", {"GET"}, VendorsHandler(parts.cards));
    routes.handle("/api/logs", {"GET"}, smartlog::LogsHandler(parts.logs));
    routes.handle("/api/events", {"GET"}, EventsHandler(parts.events, parts.eventOptions));
    routes.handle("/api/local-import", {"POST"}, LocalImportHandler(parts.imports));
    // This is a prefix route: every GET under "/api/local-import/" goes to the file handler, while
    // the exact path above takes POST.
    routes.handlePrefix("/api/local-import/", {"GET"}, LocalImportFileHandler(parts.imports));
}

} // namespace tarvikvx
