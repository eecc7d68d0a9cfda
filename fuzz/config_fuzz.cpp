// Configuration decoding from the file's bytes, checked by a round trip
// through the encoder and against the collecting reader of `config check`.
#include <string>
#include <string_view>
#include <vector>

#include "fuzz.h"
#include "config/config.h"
#include "config/encode.h"
#include "config/internal.h"

namespace brimfetch::fuzz {
namespace {

void ConfigBytes(std::string_view input) {
  config::Config cfg;
  std::vector<config::UnknownKey> unknown;
  // The loader and the inspection read the same bytes separately; they must agree on whether the
  // input is valid.
  const common::Status decoded = config::decodeYAML(input, cfg, &unknown);
  const config::Inspection inspected = config::InspectConfig(input);
  // The detail is evaluated only when the check fails. If decoding succeeded at that point, the
  // inspection must hold an error, so front() has an element to read.
  FUZZ_CHECK(decoded.has_value() == inspected.errors.empty(),
             Show(input) + (decoded ? std::string(" inspection: ") + inspected.errors.front().text
                                    : " load: " + decoded.error().Text()));
  if (!decoded) {
    FUZZ_CHECK(!decoded.error().Text().empty(), Show(input));
    return;
  }
  const std::string encoded = config::EncodeYAML(cfg);
  // The two configurations are compared through their encoded text, which also covers the values
  // the input left unset.
  FUZZ_CHECK(config::EncodeYAML(inspected.cfg) == encoded, Show(input));

  config::Config again;
  const common::Status redecoded = config::decodeYAML(encoded, again);
  FUZZ_CHECK(redecoded.has_value(), Show(encoded) + ": " + (redecoded ? "" : redecoded.error().Text()));
  // Encoding must be stable: what was encoded, once decoded and encoded again, gives the same text
  // byte for byte.
  FUZZ_CHECK(config::EncodeYAML(again) == encoded, Show(input) + " encoded as " + Show(encoded) +
                                                       " reads back as " + Show(config::EncodeYAML(again)));
}

}  // namespace

void ConfigTarget(std::string_view input) { ConfigBytes(input); }

}  // namespace brimfetch::fuzz

BRIMFETCH_FUZZ_TARGET(brimfetch::fuzz::ConfigTarget)
