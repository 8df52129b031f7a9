/*
 * Serves the reader and vendor routes. Each handler is built on a plain function source, and an
 * overload binds a ReaderAggregator to that source. Handlers turn the source's result into JSON
 * through readersJSON and vendorsJSON. Listing readers waits for the card lock and may fail. The
 * vendor list cannot fail and is written as it is.
 */
#include "api/api_readers.hpp"

#include "api/card_errors.hpp"
#include "api/card_wait.hpp"
#include "platform/http/response.hpp"
#include "platform/json/writer.hpp"

namespace tarvikvx {

using platform::http::Request;
using platform::http::ResponseWriter;

std::string readersJSON(const std::vector<ReaderResponseEntry>& readers)
{
    platform::json::JsonWriter j;
    j.beginArray();
    for (const auto& r : readers) {
        j.beginObject()
            .member("slotId", static_cast<unsigned long long>(r.SlotID))
            .member("label", r.Label)
            .member("manufacturerId", r.ManufacturerID)
            .member("hasToken", r.HasToken)
            .member("vendorId", r.VendorID)
            .member("vendorName", r.VendorName)
            .endObject();
    }
    j.endArray();
    return j.finish();
}

std::string vendorsJSON(const std::vector<VendorInfo>& vendors)
{
    platform::json::JsonWriter j;
    j.beginArray();
    for (const auto& v : vendors) {
        j.beginObject().member("id", v.ID).member("name", v.Name);
        if (!v.Path.empty())
            j.member("path", v.Path);
        j.member("loaded", v.Loaded).endObject();
    }
    j.endArray();
    return j.finish();
}

platform::http::Handler ReadersHandler(ReadersSource listAllReaders)
{
    return [listAllReaders = std::move(listAllReaders)](ResponseWriter& w, Request& r) {
        const auto readers = listAllReaders(cardLockWait(w, r));
        if (!readers) {
            // Only errors holding a Pkcs11Error get the card-specific answer. Any other failure is
            // a plain 500.
            if (platform::errors::as<Pkcs11Error>(readers.error()))
                return answerCardFailure(w, "/api/readers", readers.error(), CardRequest::certificate);
            return platform::http::writePlainError(w, 500, "Kart okuyucular listelenemedi.");
        }
        platform::http::writeJSON(w, 200, readersJSON(*readers));
    };
}

platform::http::Handler ReadersHandler(std::shared_ptr<ReaderAggregator> aggregator)
{
    return ReadersHandler(
        [aggregator = std::move(aggregator)](const CardLockWait& wait) { return aggregator->ListAllReaders(wait); });
}

platform::http::Handler VendorsHandler(VendorsSource vendorList)
{
    // The request is not read, so every call returns the current catalogue.
    return [vendorList = std::move(vendorList)](ResponseWriter& w, Request&) {
        platform::http::writeJSON(w, 200, vendorsJSON(vendorList()));
    };
}

platform::http::Handler VendorsHandler(std::shared_ptr<ReaderAggregator> aggregator)
{
    return VendorsHandler([aggregator = std::move(aggregator)] { return aggregator->VendorList(); });
}

} // namespace tarvikvx
