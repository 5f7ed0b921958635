#pragma once

#include "utils/base/character_input_stream.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vardune::json::decoder {

// A position in a JSON source: line and column count from 1, columns in characters.
// A default-constructed location is invalid and names no source.
class Location {
public:
    Location() = default;
    Location(std::shared_ptr<const std::string> source, std::uint32_t line, std::uint32_t column)
        : source_(std::move(source))
        , line_(line)
        , column_(column)
    {
    }

    bool isValid() const noexcept { return source_ != nullptr; }
    const std::string& source() const;
    std::uint32_t line() const noexcept { return line_; }
    std::uint32_t column() const noexcept { return column_; }

    // "source:line:column", the form compilers use.
    std::string toString() const;

private:
    std::shared_ptr<const std::string> source_;
    std::uint32_t line_ = 0;
    std::uint32_t column_ = 0;
};

// An error at a place in a JSON source. It is no std::exception itself, so that the
// WrappedException below has a single std::exception base.
class Exception {
public:
    Exception(Location location, std::string message);
    virtual ~Exception() = default;

    const Location& location() const noexcept { return location_; }
    const std::string& message() const noexcept { return message_; }

    // "source:line:column: message"
    std::string text() const;

private:
    Location location_;
    std::string message_;
};

// The located form of an error of type Base: what() is the located text.
template <class Base> class WrappedException : public Exception, public Base {
public:
    WrappedException(const Location& location, const Base& error)
        : Exception(location, error.what())
        , Base(Exception::text())
    {
    }
};

[[noreturn]] void throwAt(const Location& location, const std::string& message);

class Document;
class Object;
class String;

enum class Kind : std::uint8_t { null, boolean, number, string, array, object };

// A value of a Document; it refers into the document, which must outlive it.
class Value {
public:
    Kind kind() const noexcept;
    const Location& location() const noexcept;

    // Each throws a located error when the value is of another kind.
    Object readAsObject() const;
    String readAsString() const;
    // The elements of an array, in document order.
    std::vector<Value> readAsArray() const;
    // The number exactly as written in the source, e.g. "-1.5e3".
    std::string_view parseNumberString() const;

    [[noreturn]] void throwRangeError() const;

private:
    friend class Document;
    friend class Object;
    Value(const Document& document, std::size_t node)
        : document_(&document)
        , node_(node)
    {
    }
    void requireKind(Kind expected) const;

    const Document* document_;
    std::size_t node_;
};

// A string value as read; the text refers into the document.
class String {
public:
    String(std::string_view text, const Location& location)
        : text_(text)
        , location_(&location)
    {
    }

    std::string_view text() const noexcept { return text_; }
    const Location& location() const noexcept { return *location_; }

private:
    std::string_view text_;
    const Location* location_;
};

// The name of an object member, with the location of its opening quote.
class Name {
public:
    Name(std::string_view text, const Location& location)
        : text_(text)
        , location_(&location)
    {
    }

    std::string_view text() const noexcept { return text_; }
    const Location& location() const noexcept { return *location_; }

    // "unknown parameter "<name>"" at the name.
    [[noreturn]] void throwUnknownParameter() const;

private:
    std::string_view text_;
    const Location* location_;
};

// An object value. Its members are visited in document order; a name that occurs twice is
// visited twice.
class Object {
public:
    const Location& location() const noexcept;
    std::size_t size() const noexcept;

    // Calls visitor(const Name&, const Value&) for each member in turn.
    template <class Visitor> void visit(Visitor&& visitor) const
    {
        for (std::size_t index = 0; index < size(); ++index) {
            const auto [name, value] = member(index);
            visitor(name, value);
        }
    }

private:
    friend class Value;
    Object(const Document& document, std::size_t node)
        : document_(&document)
        , node_(node)
    {
    }
    std::pair<Name, Value> member(std::size_t index) const;

    const Document* document_;
    std::size_t node_;
};

// A whole JSON text (RFC 8259, strictly: no comments, no trailing commas, valid UTF-8 in
// strings, one top-level value), read completely on construction. Syntax errors are thrown
// as WrappedException<std::runtime_error> located in the source; sourceName is how the source
// is shown in locations, usually the file's path.
class Document {
public:
    Document(io::CharacterInputStream& stream, std::string sourceName);
    ~Document();
    Document(const Document&) = delete;
    Document& operator=(const Document&) = delete;

    Value root() const { return Value(*this, 0); }
    Object readAsObject() const { return root().readAsObject(); }

private:
    friend class Value;
    friend class Object;
    friend class Builder;

    struct Member {
        std::string name;
        Location nameLocation;
        std::size_t value;
    };
    struct Node {
        Kind kind;
        Location location;
        std::string text; // string contents, the number as written, "true"/"false"
        std::vector<Member> members;
        std::vector<std::size_t> elements;
    };

    std::vector<Node> nodes_;
};

} // namespace vardune::json::decoder
