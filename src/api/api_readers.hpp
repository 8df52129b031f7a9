/*
 * Declares the reader and vendor routes. ReadersSource and VendorsSource are the functions the
 * handlers call, and the aggregator overloads bind them to a ReaderAggregator. The JSON builders
 * are declared on their own so the bodies can be produced without a handler.
 */
#pragma once

// "/api/readers" (slots holding a token) and "/api/vendors" (the driver catalogue and what loaded).

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "card/reader_aggregator.hpp"
#include "platform/error.hpp"
#include "platform/http/types.hpp"

namespace tarvikvx {

using ReadersSource = std::function<platform::Result<std::vector<ReaderResponseEntry>>(const CardLockWait& wait)>;
using VendorsSource = std::function<std::vector<VendorInfo>()>;

std::string readersJSON(const std::vector<ReaderResponseEntry>& readers);
std::string vendorsJSON(const std::vector<VendorInfo>& vendors);

platform::http::Handler ReadersHandler(ReadersSource listAllReaders);
platform::http::Handler ReadersHandler(std::shared_ptr<ReaderAggregator> aggregator);

platform::http::Handler VendorsHandler(VendorsSource vendorList);
platform::http::Handler VendorsHandler(std::shared_ptr<ReaderAggregator> aggregator);

} // namespace tarvikvx
