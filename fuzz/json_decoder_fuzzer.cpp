// Reads arbitrary bytes as a JSON document and walks every value it holds. Only the
// decoder's located error may come out, every location must be a real position, and every
// string and name must be valid UTF-8.
#include "utils/base/character_input_stream.h"
#include "utils/codec/json_decoder.h"
#include "utils/codec/utf8.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>

using namespace vardune;
using json::decoder::Kind;
using json::decoder::Location;
using json::decoder::Name;
using json::decoder::Value;

namespace {

void check(const Location& location)
{
    if (!location.isValid() || location.line() == 0 || location.column() == 0) {
        std::abort();
    }
}

void checkText(std::string_view text)
{
    if (!utf8::isValid(text)) {
        std::abort();
    }
}

void walk(const Value& value, int depth)
{
    check(value.location());
    try {
        switch (value.kind()) {
        case Kind::object:
            if (depth < 64) {
                value.readAsObject().visit([&](const Name& name, const Value& member) {
                    check(name.location());
                    checkText(name.text());
                    walk(member, depth + 1);
                });
            }
            break;
        case Kind::string:
            checkText(value.readAsString().text());
            value.parseNumberString(); // the wrong kind: a located error
            break;
        case Kind::number:
            value.parseNumberString();
            value.readAsString();
            break;
        default:
            value.readAsObject();
            break;
        }
    } catch (const json::decoder::WrappedException<std::runtime_error>& e) {
        check(e.location());
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    io::MemoryCharacterInputStream stream(std::string(reinterpret_cast<const char*>(data), size));
    try {
        const json::decoder::Document document(stream, "fuzz.json");
        walk(document.root(), 0);
    } catch (const json::decoder::WrappedException<std::runtime_error>& e) {
        check(e.location());
    }
    return 0;
}
