"""Text from documents and names, made safe to show.

Ids, hrefs and values in a product's metadata come from whoever wrote the
product. Before any of it reaches a terminal, a log or a file name, the
characters a terminal or an editor would act on are escaped as ``repr``
escapes them: control characters (escape sequences among them),
bidirectional and other format controls, and lone surrogates (which no
encoder can write). Everything else is shown as it is.
"""
from __future__ import annotations


def shown(text: object) -> str:
    """`text` (made a str) with every character that is not printable
    escaped as ``repr`` escapes it (``\\x1b``, ``\\u202e``, ``\\ud800``)."""
    value = text if isinstance(text, str) else str(text)
    if value.isprintable():
        return value
    return "".join(c if c.isprintable() else repr(c)[1:-1] for c in value)
