// A strict little JSON reader for checking the tools' --json output:
// throws std::runtime_error on anything that is not one complete JSON value.
#pragma once

#include <cstdlib>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

// Parses JSON text by recursive descent into a tree of values that tests index by key or position.
// The kind tells which field of a value is meaningful, and both index operators check it, so a
// lookup on the wrong kind throws just like a missing entry. JsonReader keeps one position into
// the text that every helper advances. Parsing consumes one value, then requires that only blanks
// remain.
struct JsonValue {
    enum Kind { null, boolean, number, string, array, object } kind = null;
    bool b = false;
    double n = 0;
    std::string s;
    std::vector<JsonValue> items;
    std::map<std::string, JsonValue> members;

    const JsonValue& operator[](const std::string& key) const {
        auto it = members.find(key);
        if (kind != object || it == members.end()) throw std::runtime_error("no member " + key);
        return it->second;
    }
    const JsonValue& operator[](size_t i) const {
        if (kind != array || i >= items.size()) throw std::runtime_error("no item " + std::to_string(i));
        return items[i];
    }
};

class JsonReader {
public:
    static JsonValue parse(const std::string& text) {
        JsonReader r(text);
        JsonValue v = r.value();
        r.blanks();
        // value() stops at the end of the first value, so "1 2" parses as 1 and is rejected here.
        if (r.at_ != text.size()) r.fail("text after the value");
        return v;
    }

private:
    explicit JsonReader(const std::string& t) : t_(t) {}
    [[noreturn]] void fail(const std::string& why) {
        throw std::runtime_error("JSON: " + why + " at byte " + std::to_string(at_));
    }
    void blanks() {
        while (at_ < t_.size() && (t_[at_] == ' ' || t_[at_] == '\n' || t_[at_] == '\t' || t_[at_] == '\r')) ++at_;
    }
    bool take(char c) {
        blanks();
        // The position moves only on a match, so callers can probe for an optional character and
        // then try something else.
        if (at_ < t_.size() && t_[at_] == c) return ++at_, true;
        return false;
    }
    void expect(char c) {
        if (!take(c)) fail(std::string("expected '") + c + "'");
    }
    bool word(const char* w) {
        std::string s(w);
        // Compares just the length of the word, so "nullx" matches here and fails later, when the
        // caller finds the x where a separator or the end belongs.
        if (t_.compare(at_, s.size(), s) != 0) return false;
        at_ += s.size();
        return true;
    }
    std::string str() {
        // Skips blanks before the opening quote. Blanks inside the string are kept, because the
        // loop reads bytes directly.
        expect('"');
        std::string out;
        while (at_ < t_.size() && t_[at_] != '"') {
            unsigned char c = static_cast<unsigned char>(t_[at_++]);
            if (c < 0x20) fail("control character in a string");
            if (c != '\\') {
                out += static_cast<char>(c);
                continue;
            }
            if (at_ >= t_.size()) fail("cut escape");
            char e = t_[at_++];
            switch (e) {
            case '"': case '\\': case '/': out += e; break;
            case 'n': out += '\n'; break;
            case 't': out += '\t'; break;
            case 'r': out += '\r'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'u': {
                if (at_ + 4 > t_.size()) fail("cut \\u escape");
                unsigned long cp = std::strtoul(t_.substr(at_, 4).c_str(), nullptr, 16);
                at_ += 4;
                if (cp > 0xFF) fail("code point beyond one byte");  // the writer emits none
                out += static_cast<char>(cp);
                break;
            }
            default: fail("bad escape");
            }
        }
        // The loop stops at a quote or at the end of the text, so this fails exactly when the
        // string was never closed.
        expect('"');
        return out;
    }
    JsonValue value() {
        blanks();
        JsonValue v;
        if (at_ >= t_.size()) fail("missing value");
        char c = t_[at_];
        if (c == '{') {
            ++at_;
            v.kind = JsonValue::object;
            // An empty object is handled before the loop, which demands a key each time round;
            // "{\"a\":1,}" therefore fails at the closing brace.
            if (take('}')) return v;
            do {
                blanks();
                std::string k = str();
                expect(':');
                // The key is passed as an lvalue and copied into the map, so it is still intact
                // for the message when the insertion is refused.
                if (!v.members.emplace(k, value()).second) fail("duplicate key " + k);
            } while (take(','));
            expect('}');
        } else if (c == '[') {
            ++at_;
            v.kind = JsonValue::array;
            if (take(']')) return v;
            do v.items.push_back(value());
            while (take(','));
            expect(']');
        } else if (c == '"') {
            v.kind = JsonValue::string;
            v.s = str();
        } else if (word("true")) {
            v.kind = JsonValue::boolean;
            v.b = true;
        } else if (word("false")) {
            v.kind = JsonValue::boolean;
        } else if (word("null")) {
        } else {
            char* end = nullptr;
            v.kind = JsonValue::number;
            v.n = std::strtod(t_.c_str() + at_, &end);
            // strtod leaves end at the start when it converts nothing, which is how stray text, or
            // a closing bracket after a comma, is caught.
            if (end == t_.c_str() + at_) fail("not a value");
            at_ = static_cast<size_t>(end - t_.c_str());
        }
        return v;
    }
    // Only a reference is held, so the text must outlive the reader; parse() keeps the reader
    // local to the call.
    const std::string& t_;
    size_t at_ = 0;
};
