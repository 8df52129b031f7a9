#pragma once

// Text forms of certificate fields used in every answer: the distinguished name, the serial number
// in decimal and validity times in UTC.

#include <chrono>
#include <optional>
#include <string>

#include <openssl/asn1.h>
#include <openssl/x509.h>

namespace tarvikvx {

// SERIALNUMBER, CN, OU, O, POSTALCODE, STREET, L, ST, C (one group per type, multiple values joined
// by "+"; of CN and SERIALNUMBER only the last), then every other attribute in reverse order as
// "<dotted OID>=#<hex DER of the value>"; groups joined by ",".
std::string distinguishedNameText(const X509_NAME* name);

// Decimal digits, "-" in front when negative.
std::string serialNumberText(const X509* cert);

// The instant a certificate's validity time names, to the second; none when it cannot be read.
std::optional<std::chrono::sys_seconds> validityTime(const ASN1_TIME* time);

// The validity time as card answers write it, "YYYY-MM-DDThh:mm:ssZ" in UTC; empty when the time
// cannot be read.
std::string utcTimeText(const ASN1_TIME* time);

} // namespace tarvikvx
