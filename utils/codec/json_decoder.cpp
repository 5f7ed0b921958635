#include "utils/codec/json_decoder.h"

#include "utils/base/format.h"
#include "utils/codec/utf8.h"

#include <rapidjson/error/error.h>
#include <rapidjson/reader.h>

#include <array>
#include <charconv>
#include <string_view>

namespace vardune::json::decoder {

const std::string& Location::source() const
{
    static const std::string none;
    return source_ ? *source_ : none;
}

std::string Location::toString() const
{
    return vformat("{}:{}:{}", source(), line_, column_);
}

Exception::Exception(Location location, std::string message)
    : location_(std::move(location))
    , message_(std::move(message))
{
}

std::string Exception::text() const
{
    return vformat("{}: {}", location_.toString(), message_);
}

void throwAt(const Location& location, const std::string& message)
{
    throw WrappedException<std::runtime_error>(location, std::runtime_error(message));
}

namespace {

constexpr const char* invalidSurrogateText = "invalid surrogate pair in a \\u escape";

const char* describe(Kind kind)
{
    switch (kind) {
    case Kind::null:
        return "null";
    case Kind::boolean:
        return "a boolean";
    case Kind::number:
        return "a number";
    case Kind::string:
        return "a string";
    case Kind::array:
        return "an array";
    case Kind::object:
        return "an object";
    }
    return "a value";
}

// RapidJSON input stream over a CharacterInputStream that knows the line and column of the
// next character and where the last token began. Column counts skip UTF-8 continuation
// bytes, so they count characters. The bytes of the current line are kept so that an error
// offset slightly behind the read position can still be located.
class TrackingStream {
public:
    using Ch = char;

    TrackingStream(io::CharacterInputStream& input, std::shared_ptr<const std::string> source)
        : input_(input)
        , source_(std::move(source))
    {
    }

    char Peek()
    {
        if (next_ == end_ && !fill()) {
            return '\0';
        }
        return buffer_[next_];
    }

    char Take()
    {
        const char c = Peek();
        if (next_ == end_) {
            return c;
        }
        ++next_;
        note(c);
        return c;
    }

    std::size_t Tell() const { return offset_; }

    // True when the input really ended; false when the reader stopped at a NUL byte.
    bool atEnd()
    {
        Peek();
        return next_ == end_;
    }

    Location tokenStart() const { return tokenStart_; }
    Location here() const { return Location(source_, line_, column_); }

    // Called when the reader has just taken the closing quote of a string or name, with the
    // text it decoded. The raw bytes are still on the current line, since a line break
    // inside a string is refused before.
    void checkStringEncoding(std::string_view decoded) const
    {
        const std::size_t start = tokenStartOffset_ + 1 - lineStart_;
        const std::string_view raw(lineBuffer_.data() + start, offset_ - 1 - lineStart_ - start);
        const std::size_t valid = utf8::validPrefixLength(raw);
        if (valid != raw.size()) {
            throwAt(locate(tokenStartOffset_ + 1 + valid), "invalid UTF-8 in a string");
        }
        // The reader pairs a high surrogate escape with the low one that must follow, but
        // lets a lone low one through, which decodes to the UTF-8 form of a surrogate.
        if (!utf8::isValid(decoded)) {
            throwAt(
                locate(tokenStartOffset_ + 1 + loneLowSurrogateEscape(raw)), invalidSurrogateText);
        }
    }

    // The location of an earlier offset on the current line, or of the read position.
    Location locate(std::size_t offset) const
    {
        if (offset < lineStart_ || offset > offset_) {
            return here();
        }
        std::uint32_t column = 1;
        for (std::size_t i = 0; i < offset - lineStart_; ++i) {
            if (!isContinuation(lineBuffer_[i])) {
                ++column;
            }
        }
        return Location(source_, line_, column);
    }

    // The byte at an offset on the current line or the next one; NUL if unknown.
    char byteAt(std::size_t offset)
    {
        if (offset == offset_) {
            return Peek();
        }
        if (offset >= lineStart_ && offset < offset_) {
            return lineBuffer_[offset - lineStart_];
        }
        return '\0';
    }

    // Unused members of RapidJSON's stream concept.
    char* PutBegin() { return nullptr; }
    void Put(char) { }
    void Flush() { }
    std::size_t PutEnd(char*) { return 0; }

private:
    static bool isContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

    // The offset of the first \u escape of a low surrogate that does not follow the escape of
    // a high one; 0 if there is none.
    static std::size_t loneLowSurrogateEscape(std::string_view raw)
    {
        bool afterHigh = false;
        for (std::size_t i = 0; i + 1 < raw.size(); ++i) {
            if (raw[i] != '\\') {
                afterHigh = false;
                continue;
            }
            unsigned value = 0;
            if (raw[i + 1] != 'u' || raw.size() - i < 6
                || std::from_chars(raw.data() + i + 2, raw.data() + i + 6, value, 16).ec
                    != std::errc()) {
                afterHigh = false;
                ++i; // a two-character escape
                continue;
            }
            if (value >= 0xDC00 && value <= 0xDFFF && !afterHigh) {
                return i;
            }
            afterHigh = value >= 0xD800 && value <= 0xDBFF;
            i += 5;
        }
        return 0;
    }
    static bool isWhitespace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

    bool fill()
    {
        end_ = input_.read(buffer_);
        next_ = 0;
        return end_ != 0;
    }

    void note(char c)
    {
        // A token starts at a quote or structural character, or at the first character of a
        // number or literal; nothing inside a string starts one.
        if (inString_) {
            if (escaped_) {
                escaped_ = false;
            } else if (c == '\\') {
                escaped_ = true;
            } else if (c == '"') {
                inString_ = false;
            }
        } else if (!isWhitespace(c)) {
            const bool structural
                = c == '{' || c == '}' || c == '[' || c == ']' || c == ':' || c == ',' || c == '"';
            if (structural || afterBreak_) {
                tokenStart_ = here();
                tokenStartOffset_ = offset_;
            }
            inString_ = c == '"';
            afterBreak_ = structural;
        } else {
            afterBreak_ = true;
        }

        ++offset_;
        if (c == '\n') {
            ++line_;
            column_ = 1;
            lineStart_ = offset_;
            lineBuffer_.clear();
        } else {
            lineBuffer_.push_back(c);
            if (!isContinuation(c)) {
                ++column_;
            }
        }
    }

    io::CharacterInputStream& input_;
    std::shared_ptr<const std::string> source_;
    std::array<char, 16384> buffer_ {};
    std::size_t next_ = 0;
    std::size_t end_ = 0;

    std::size_t offset_ = 0;
    std::uint32_t line_ = 1;
    std::uint32_t column_ = 1;
    std::size_t lineStart_ = 0;
    std::string lineBuffer_;

    Location tokenStart_;
    std::size_t tokenStartOffset_ = 0;
    bool inString_ = false;
    bool escaped_ = false;
    bool afterBreak_ = true;
};

std::string syntaxErrorText(rapidjson::ParseErrorCode code, char offending)
{
    switch (code) {
    case rapidjson::kParseErrorDocumentEmpty:
        return "the document is empty";
    case rapidjson::kParseErrorDocumentRootNotSingular:
        return "unexpected text after the top-level value";
    case rapidjson::kParseErrorValueInvalid:
        return "invalid value";
    case rapidjson::kParseErrorObjectMissName:
        return "expected a member name in double quotes";
    case rapidjson::kParseErrorObjectMissColon:
        return "expected ':' after the member name";
    case rapidjson::kParseErrorObjectMissCommaOrCurlyBracket:
        return "expected ',' or '}' after the member";
    case rapidjson::kParseErrorArrayMissCommaOrSquareBracket:
        return "expected ',' or ']' after the element";
    case rapidjson::kParseErrorStringUnicodeEscapeInvalidHex:
        return "invalid hexadecimal digits in a \\u escape";
    case rapidjson::kParseErrorStringUnicodeSurrogateInvalid:
        return invalidSurrogateText;
    case rapidjson::kParseErrorStringEscapeInvalid:
        // The reader reports raw control characters as bad escapes.
        return static_cast<unsigned char>(offending) < 0x20
            ? "unescaped control character in a string"
            : "invalid escape sequence in a string";
    case rapidjson::kParseErrorStringMissQuotationMark:
        return "missing closing quotation mark of a string";
    case rapidjson::kParseErrorNumberTooBig:
        return "number too big";
    case rapidjson::kParseErrorNumberMissFraction:
        return "missing digits after the decimal point";
    case rapidjson::kParseErrorNumberMissExponent:
        return "missing digits in the exponent";
    default:
        return "syntax error";
    }
}

} // namespace

// Builds the document's nodes from the reader's events. Containers are kept on an explicit
// stack, and the reader runs iteratively, so deep nesting cannot exhaust the call stack.
class Builder : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, Builder> {
public:
    Builder(Document& document, TrackingStream& stream)
        : document_(document)
        , stream_(stream)
    {
    }

    bool Null() { return add(Kind::null, {}); }
    bool Bool(bool value) { return add(Kind::boolean, value ? "true" : "false"); }
    bool RawNumber(const char* text, rapidjson::SizeType length, bool)
    {
        return add(Kind::number, std::string(text, length));
    }
    bool String(const char* text, rapidjson::SizeType length, bool)
    {
        stream_.checkStringEncoding(std::string_view(text, length));
        return add(Kind::string, std::string(text, length));
    }
    bool Key(const char* text, rapidjson::SizeType length, bool)
    {
        stream_.checkStringEncoding(std::string_view(text, length));
        name_.assign(text, length);
        nameLocation_ = stream_.tokenStart();
        return true;
    }
    // The iterative reader reports a container before it takes the opening bracket, which is
    // then the next character.
    bool StartObject() { return open(Kind::object); }
    bool StartArray() { return open(Kind::array); }
    bool EndObject(rapidjson::SizeType) { return close(); }
    bool EndArray(rapidjson::SizeType) { return close(); }

private:
    bool open(Kind kind)
    {
        add(kind, {}, stream_.here());
        open_.push_back(document_.nodes_.size() - 1);
        return true;
    }

    bool close()
    {
        open_.pop_back();
        return true;
    }

    bool add(Kind kind, std::string text)
    {
        return add(kind, std::move(text), stream_.tokenStart());
    }

    bool add(Kind kind, std::string text, Location location)
    {
        auto& nodes = document_.nodes_;
        const std::size_t index = nodes.size();
        nodes.push_back({kind, std::move(location), std::move(text), {}, {}});
        if (!open_.empty()) {
            auto& parent = nodes[open_.back()];
            if (parent.kind == Kind::object) {
                parent.members.push_back({std::move(name_), std::move(nameLocation_), index});
                name_.clear();
            } else {
                parent.elements.push_back(index);
            }
        }
        return true;
    }

    Document& document_;
    TrackingStream& stream_;
    std::vector<std::size_t> open_;
    std::string name_;
    Location nameLocation_;
};

Document::Document(io::CharacterInputStream& input, std::string sourceName)
{
    TrackingStream stream(input, std::make_shared<const std::string>(std::move(sourceName)));
    Builder builder(*this, stream);
    rapidjson::Reader reader;
    constexpr unsigned flags
        = rapidjson::kParseIterativeFlag | rapidjson::kParseNumbersAsStringsFlag;
    const rapidjson::ParseResult result = reader.Parse<flags>(stream, builder);
    if (result.IsError()) {
        throwAt(stream.locate(result.Offset()),
            syntaxErrorText(result.Code(), stream.byteAt(result.Offset())));
    }
    // The reader takes a NUL byte for the end of the input; anything after one is an error.
    if (!stream.atEnd()) {
        throwAt(stream.here(), "unexpected text after the top-level value");
    }
}

Document::~Document() = default;

Kind Value::kind() const noexcept
{
    return document_->nodes_[node_].kind;
}

const Location& Value::location() const noexcept
{
    return document_->nodes_[node_].location;
}

void Value::requireKind(Kind expected) const
{
    if (kind() != expected) {
        throwAt(location(), vformat("expected {}, found {}", describe(expected), describe(kind())));
    }
}

Object Value::readAsObject() const
{
    requireKind(Kind::object);
    return Object(*document_, node_);
}

String Value::readAsString() const
{
    requireKind(Kind::string);
    const auto& node = document_->nodes_[node_];
    return {node.text, node.location};
}

std::vector<Value> Value::readAsArray() const
{
    requireKind(Kind::array);
    std::vector<Value> elements;
    for (const std::size_t element : document_->nodes_[node_].elements) {
        elements.push_back(Value(*document_, element));
    }
    return elements;
}

std::string_view Value::parseNumberString() const
{
    requireKind(Kind::number);
    return document_->nodes_[node_].text;
}

void Value::throwRangeError() const
{
    throwAt(location(), "value out of range");
}

void Name::throwUnknownParameter() const
{
    throwAt(location(), vformat("unknown parameter \"{}\"", text_));
}

const Location& Object::location() const noexcept
{
    return document_->nodes_[node_].location;
}

std::size_t Object::size() const noexcept
{
    return document_->nodes_[node_].members.size();
}

std::pair<Name, Value> Object::member(std::size_t index) const
{
    const auto& member = document_->nodes_[node_].members[index];
    return {Name(member.name, member.nameLocation), Value(*document_, member.value)};
}

} // namespace vardune::json::decoder
