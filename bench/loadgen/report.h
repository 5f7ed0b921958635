/*
 * Builds a report as a tree of values and writes it as compact JSON; there is no reading back.
 * kind_ says which of the other fields holds the value, and objects and arrays share one list of
 * members. The constructors are implicit so that set() and push() take plain C++ values, and
 * dump() walks the tree recursively into a single string.
 */
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace vardune::bench {

// The small JSON value the generator reports in: objects keep their members in insertion order.
class Json {
public:
    Json() = default; // null
    Json(bool value)
        : kind_(Kind::Bool)
        , bool_(value)
    {
    }
    Json(double value)
        : kind_(Kind::Number)
        , number_(value)
    {
    }
    Json(std::uint64_t value)
        : kind_(Kind::Integer)
        , integer_(value)
    {
    }
    // Without this overload an unsigned would convert equally well to bool, double or uint64_t,
    // and the call would be ambiguous.
    Json(unsigned value)
        : Json(std::uint64_t {value})
    {
    }
    Json(std::string value)
        : kind_(Kind::String)
        , text_(std::move(value))
    {
    }
    // Without this overload a string literal would turn into a bool, since the built-in pointer
    // conversion is preferred over the one to std::string.
    Json(const char* value)
        : Json(std::string(value))
    {
    }

    static Json object()
    {
        Json json;
        json.kind_ = Kind::Object;
        return json;
    }
    static Json array()
    {
        Json json;
        json.kind_ = Kind::Array;
        return json;
    }

    // Appends without looking for the name, so setting a name twice writes it twice. It doesn't
    // change the kind either: the value must come from object().
    void set(std::string name, Json value)
    {
        members_.emplace_back(std::move(name), std::move(value));
    }
    // Array items are stored with an empty name, which write() leaves out.
    void push(Json value) { members_.emplace_back(std::string(), std::move(value)); }
    // Appends the members of another object.
    void merge(Json other)
    {
        for (auto& member : other.members_) {
            members_.push_back(std::move(member));
        }
    }

    std::string dump() const
    {
        std::string out;
        write(out);
        return out;
    }

private:
    enum class Kind { Null, Bool, Number, Integer, String, Object, Array };

    static void quote(std::string& out, const std::string& text)
    {
        out.push_back('"');
        for (const char c : text) {
            if (c == '"' || c == '\\') {
                out.push_back('\\');
                out.push_back(c);
            } else if (static_cast<unsigned char>(c) < 0x20) {
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
                out += escaped;
            } else {
                out.push_back(c);
            }
        }
        out.push_back('"');
    }

    void write(std::string& out) const
    {
        switch (kind_) {
        case Kind::Null:
            out += "null";
            return;
        case Kind::Bool:
            out += bool_ ? "true" : "false";
            return;
        case Kind::Integer:
            out += std::to_string(integer_);
            return;
        case Kind::Number: {
            // JSON has no notation for infinity or NaN.
            if (!std::isfinite(number_)) {
                out += "null";
                return;
            }
            char text[32];
            // Keeps six significant digits, so 1234567.8 is written as 1.23457e+06. Counts that
            // must stay exact belong in the integer constructor.
            std::snprintf(text, sizeof text, "%.6g", number_);
            out += text;
            return;
        }
        case Kind::String:
            quote(out, text_);
            return;
        case Kind::Object:
        case Kind::Array: {
            const bool isObject = kind_ == Kind::Object;
            out.push_back(isObject ? '{' : '[');
            for (std::size_t i = 0; i < members_.size(); ++i) {
                if (i > 0) {
                    out.push_back(',');
                }
                if (isObject) {
                    quote(out, members_[i].first);
                    out.push_back(':');
                }
                members_[i].second.write(out);
            }
            out.push_back(isObject ? '}' : ']');
            return;
        }
        }
    }

    Kind kind_ = Kind::Null;
    bool bool_ = false;
    double number_ = 0;
    std::uint64_t integer_ = 0;
    std::string text_;
    std::vector<std::pair<std::string, Json>> members_;
};

} // namespace vardune::bench
