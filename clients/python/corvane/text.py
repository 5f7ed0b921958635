"""Client names as a terminal can show them without being driven by them."""

# The bidirectional controls: printed as they are, they reorder the text around them, so
# that one name can be made to look like another.
_BIDI_CONTROLS = frozenset([0x061C, 0x200E, 0x200F, *range(0x202A, 0x202F),
                            *range(0x2066, 0x206A)])
_NAMED = {"\\": "\\\\", "\n": "\\n", "\t": "\\t", "\r": "\\r"}


def escape_for_terminal(name):
    """`name` with a backslash doubled, line feed, tab and carriage return as \\n, \\t and
    \\r, the other C0 controls and DEL as \\xNN, the C1 controls and the bidirectional
    controls as \\uNNNN, and each byte that was not UTF-8 (a surrogate escape, as
    `server_info` gives it) as \\xNN."""
    out = []
    for character in name:
        value = ord(character)
        if character in _NAMED:
            out.append(_NAMED[character])
        elif value < 0x20 or value == 0x7F:
            out.append("\\x%02x" % value)
        elif 0xDC80 <= value <= 0xDCFF:
            out.append("\\x%02x" % (value - 0xDC00))
        elif 0x80 <= value <= 0x9F or value in _BIDI_CONTROLS:
            out.append("\\u%04x" % value)
        else:
            out.append(character)
    return "".join(out)
