#include "tests/support/JsonSchema.h"

#include <fstream>
#include <regex>
#include <set>

namespace testsupport {

namespace {

class Validator {
public:
    explicit Validator(const nlohmann::json& root) : root_(root) {}

    void Check(const nlohmann::json& doc, const nlohmann::json& schema, const std::string& at) {
        if (schema.is_boolean()) {
            if (!schema.get<bool>())
                Problem(at, "not allowed");
            return;
        }
        static const std::set<std::string> known{
            "$schema", "$id",  "$defs",      "title",    "description",
            "$ref",    "type", "properties", "required", "additionalProperties",
            "items",   "enum", "const",      "minimum",  "pattern",
            "anyOf"};
        for (const auto& [key, value] : schema.items())
            if (!known.count(key))
                Problem(at, "schema keyword " + key + " is not supported");
        if (schema.contains("$ref")) {
            const std::string ref = schema["$ref"];
            const std::string prefix = "#/$defs/";
            if (ref.rfind(prefix, 0) != 0 || !root_["$defs"].contains(ref.substr(prefix.size()))) {
                Problem(at, "unresolved $ref " + ref);
                return;
            }
            Check(doc, root_["$defs"][ref.substr(prefix.size())], at);
        }
        if (schema.contains("type") && !TypeMatches(doc, schema["type"])) {
            Problem(at, "is " + std::string(doc.type_name()) + ", wanted " + schema["type"].dump());
            return;
        }
        if (schema.contains("const") && doc != schema["const"])
            Problem(at, "is " + doc.dump() + ", wanted " + schema["const"].dump());
        if (schema.contains("enum") &&
            std::find(schema["enum"].begin(), schema["enum"].end(), doc) == schema["enum"].end())
            Problem(at, doc.dump() + " is not one of " + schema["enum"].dump());
        if (schema.contains("minimum") && doc.is_number() &&
            doc.get<double>() < schema["minimum"].get<double>())
            Problem(at, doc.dump() + " is below " + schema["minimum"].dump());
        if (schema.contains("pattern") && doc.is_string() &&
            !std::regex_search(doc.get<std::string>(), std::regex(schema["pattern"].get<std::string>())))
            Problem(at, doc.dump() + " does not match " + schema["pattern"].get<std::string>());
        if (schema.contains("anyOf")) {
            bool any = false;
            for (const auto& alternative : schema["anyOf"]) {
                Validator inner(root_);
                inner.Check(doc, alternative, at);
                any = any || inner.problems_.empty();
            }
            if (!any)
                Problem(at, doc.dump().substr(0, 80) + " matches none of anyOf");
        }
        if (doc.is_object()) {
            const nlohmann::json props = schema.value("properties", nlohmann::json::object());
            for (const auto& name : schema.value("required", nlohmann::json::array()))
                if (!doc.contains(name.get<std::string>()))
                    Problem(at, "lacks " + name.get<std::string>());
            for (const auto& [key, value] : doc.items()) {
                if (props.contains(key))
                    Check(value, props[key], at + "/" + key);
                else if (schema.contains("additionalProperties"))
                    Check(value, schema["additionalProperties"], at + "/" + key);
            }
        }
        if (doc.is_array() && schema.contains("items"))
            for (size_t i = 0; i < doc.size(); ++i)
                Check(doc[i], schema["items"], at + "/" + std::to_string(i));
    }

    std::vector<std::string> problems_;

private:
    static bool TypeMatches(const nlohmann::json& doc, const nlohmann::json& type) {
        if (type.is_array())
            return std::any_of(type.begin(), type.end(), [&](const auto& t) { return TypeMatches(doc, t); });
        const std::string t = type;
        return (t == "object" && doc.is_object()) || (t == "array" && doc.is_array()) ||
               (t == "string" && doc.is_string()) || (t == "boolean" && doc.is_boolean()) ||
               (t == "null" && doc.is_null()) || (t == "number" && doc.is_number()) ||
               (t == "integer" &&
                (doc.is_number_integer() ||
                 (doc.is_number_float() && doc.get<double>() == static_cast<int64_t>(doc.get<double>()))));
    }
    void Problem(const std::string& at, const std::string& what) {
        problems_.push_back((at.empty() ? "/" : at) + ": " + what);
    }

    const nlohmann::json& root_;
};

} // namespace

std::vector<std::string> ValidateJson(const nlohmann::json& document, const nlohmann::json& schema) {
    Validator v(schema);
    v.Check(document, schema, "");
    return v.problems_;
}

nlohmann::json LoadSchema(const std::string& name) {
    std::ifstream in(std::string(VANDREL_SOURCE_DIR) + "/docs/schema/" + name + ".schema.json");
    return nlohmann::json::parse(in, nullptr, false);
}

} // namespace testsupport
