"""Static tokens, for a small team: named clients, each with its own bearer
token taken from the environment. A presented token is compared with every
client's token in constant time, so the time an answer takes tells nothing
about how much of a token was right, or whose it was."""
from __future__ import annotations

import hmac
from collections.abc import Mapping

from ._principal import Principal


class StaticTokens:
    """The static clients: name -> token."""

    def __init__(self, tokens: Mapping[str, str]) -> None:
        self._clients = [(name, token.encode()) for name, token in tokens.items()]
        self._principals = {name: Principal(name=name, kind="static") for name in tokens}

    @property
    def names(self) -> list[str]:
        return [name for name, _ in self._clients]

    def __len__(self) -> int:
        return len(self._clients)

    def match(self, token: str) -> Principal | None:
        """The client whose token this is, or None."""
        presented = token.encode()
        found: str | None = None
        for name, expected in self._clients:
            # No early exit: every client's token is compared.
            if hmac.compare_digest(presented, expected) and found is None:
                found = name
        return None if found is None else self._principals[found]
