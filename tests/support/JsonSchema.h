#pragma once
// A JSON Schema validator for the subset the command line's schemas use (docs/schema): type, properties,
// required, additionalProperties (boolean or a schema), items, enum, const, minimum, pattern, anyOf and
// "$ref": "#/$defs/NAME". Unknown keywords fail the schema check, so a schema cannot silently use more.

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace testsupport {

// Problems of document against schema ("/packages/0/date: does not match ^...$"); empty when it is valid.
std::vector<std::string> ValidateJson(const nlohmann::json& document, const nlohmann::json& schema);

// The schema file's JSON (docs/schema/NAME.schema.json of the source tree).
nlohmann::json LoadSchema(const std::string& name);

} // namespace testsupport
