"""Warnings that point at the caller's own line, once per message."""

from __future__ import annotations

import os
import warnings
from collections.abc import Iterable

# Frames in these files are the package's own: a warning names the first line outside them.
_PACKAGE = (os.path.dirname(os.path.abspath(__file__)) + os.sep,)


def warn(message: str, category: type[Warning]) -> None:
    """Warns at the first line outside the package: the caller's."""
    warnings.warn(message, category, skip_file_prefixes=_PACKAGE)


def pass_on(caught: Iterable[warnings.WarningMessage]) -> None:
    """Warns again, at the caller's line, each distinct message of ``caught`` once."""
    seen: set[tuple[type[Warning], str]] = set()
    for w in caught:
        key = (w.category, str(w.message))
        if key not in seen:
            seen.add(key)
            warn(key[1], key[0])


def distinct_messages(caught: Iterable[warnings.WarningMessage]) -> list[str]:
    """The distinct messages of ``caught``, in the order they came, each with its category."""
    out: list[str] = []
    for w in caught:
        text = f"{w.category.__name__}: {w.message}"
        if text not in out:
            out.append(text)
    return out
