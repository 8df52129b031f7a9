// "/api/sign-batch" bodies are read token by token with per-item rules (ids, base64 texts, the
// existing signature file, the item count). The harness runs the real handler over a request whose
// body comes in pieces of a chosen size; the signer behind it is a software key that takes each item
// through the same steps the card path takes (decodeDocument, signWithSession, batchOutcome), so base64
// decoding and co-signing of whatever existing file an item carries are fuzzed too. Every answer must be a JSON
// document.
//
// Input: one byte choosing the read piece size, then the body.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/api_sign_batch.hpp"
#include "card/sign_document.hpp"
#include "fuzz_support.hpp"
#include "piece_reader.hpp"
#include "platform/bytes.hpp"
#include "support/http_recorder.hpp"

namespace http = tarvikvx::platform::http;
namespace fuzz = tarvikvx::fuzz;

namespace {

struct Fixture {
    fuzz::SigningIdentity identity = fuzz::makeSigningIdentity();
    tarvikvx::cades::SoftwareSigner signer = fuzz::makeSigner(identity);
    http::Handler handler;

    Fixture()
    {
        handler = tarvikvx::SignBatchHandler([this](const http::Cancellation& cancel, http::TimePoint,
                                                    std::vector<tarvikvx::BatchSignItem> items, CK_SLOT_ID,
                                                    std::string_view) {
            std::vector<std::string> ids;
            std::vector<tarvikvx::DocumentOutcome> outcomes;
            for (tarvikvx::BatchSignItem& item : items) {
                ids.push_back(item.ID);
                auto decoded =
                    tarvikvx::decodeDocument({std::move(item.ContentXmlBase64), std::move(item.ExistingSgnBase64)});
                if (!decoded) {
                    outcomes.push_back({std::unexpected(std::move(decoded.error()))});
                    continue;
                }
                outcomes.push_back({tarvikvx::signWithSession(identity.certificate, signer,
                                                              tarvikvx::platform::bytesOf(decoded->existing),
                                                              tarvikvx::platform::bytesOf(decoded->content))});
            }
            return tarvikvx::batchOutcome(std::move(outcomes), ids, cancel.cause()).results;
        });
    }
};

Fixture& fixture()
{
    static Fixture f;
    return f;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1)
        return 0;
    const std::size_t piece = 1 + data[0] % 128;
    std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);

    http::Headers headers;
    headers.set("Content-Type", "application/json");
    http::Request request("POST", "/api/sign-batch", std::move(headers),
                          std::make_unique<fuzz::PieceReader>(std::move(body), piece));
    http::ResponseRecorder recorder;
    fixture().handler(recorder, request);

    const int status = recorder.status();
    if (status != 200 && (status < 400 || status > 599))
        std::abort();
    const auto parsed = nlohmann::json::parse(recorder.body(), nullptr, false);
    if (parsed.is_discarded())
        std::abort(); // every answer is JSON
    if (status == 200 && !parsed.is_object() && !parsed.is_array())
        std::abort();
    return 0;
}
