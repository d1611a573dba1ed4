// A small JSON writer for the machine-readable output of the host tools.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace fota_json {

// Writes one JSON value incrementally: objects and arrays nest, keys go
// before each member of an object, commas are placed by the writer.
class JsonWriter {
public:
    JsonWriter& begin_object();
    JsonWriter& end_object();
    JsonWriter& begin_array();
    JsonWriter& end_array();
    JsonWriter& key(const std::string& k);
    JsonWriter& value(const std::string& s);
    JsonWriter& value(const char* s) { return value(std::string(s)); }
    JsonWriter& value(int64_t n);
    JsonWriter& value(int n) { return value(static_cast<int64_t>(n)); }
    JsonWriter& value(uint64_t n);
    JsonWriter& value(double d);
    JsonWriter& value(bool b);
    JsonWriter& null();
    // The text so far; a finished value once every object and array is closed.
    const std::string& text() const { return out_; }

private:
    void before_value();
    std::string out_;
    std::vector<bool> first_;  // per open object or array: no member yet
    bool after_key_ = false;
};

// `s` as a JSON string literal.
std::string json_string(const std::string& s);

}  // namespace fota_json
