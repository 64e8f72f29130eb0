"""Reading `WWW-Authenticate`: the challenges a server answers 401 and 403
with, each a scheme and its parameters (`resource_metadata`, `scope`,
`error`, DPoP's `algs`). Several challenges may share a header, or come in
several headers."""
import re
from collections.abc import Iterable
from dataclasses import dataclass, field

_TOKEN = r"[!#$%&'*+\-.^_`|~0-9A-Za-z]+"
_PARAM = re.compile(rf"\s*({_TOKEN})\s*=\s*(?:\"((?:[^\"\\]|\\.)*)\"|({_TOKEN}))\s*")
_SCHEME = re.compile(rf"\s*({_TOKEN})(?:\s+|$|(?=,))")
_TOKEN68 = re.compile(r"\s*[A-Za-z0-9\-._~+/]+=*\s*(?=,|$)")


@dataclass(frozen=True, slots=True)
class Challenge:
    scheme: str                                 # in lower case
    params: dict[str, str] = field(default_factory=dict)   # names in lower case

    @property
    def scopes(self) -> list[str]:
        return self.params.get("scope", "").split()

    @property
    def error(self) -> str | None:
        return self.params.get("error")


def parse_challenges(headers: Iterable[str]) -> list[Challenge]:
    """Every challenge of the headers; what cannot be read ends that header's
    reading, keeping the challenges read before it."""
    found: list[Challenge] = []
    for header in headers:
        _parse_one(header, found)
    return found


def _parse_one(text: str, found: list[Challenge]) -> None:
    pos = 0
    while pos < len(text):
        while pos < len(text) and text[pos] in ", \t":
            pos += 1
        scheme = _SCHEME.match(text, pos)
        if scheme is None:
            return
        pos = scheme.end()
        params: dict[str, str] = {}
        found.append(Challenge(scheme.group(1).lower(), params))
        token68 = _TOKEN68.match(text, pos)
        if token68 is not None and not _PARAM.match(text, pos):
            pos = token68.end()
            continue
        while pos < len(text):
            param = _PARAM.match(text, pos)
            if param is None:
                break
            name = param.group(1).lower()
            value = (re.sub(r"\\(.)", r"\1", param.group(2)) if param.group(2) is not None
                     else param.group(3))
            params.setdefault(name, value)
            pos = param.end()
            if pos < len(text) and text[pos] == ",":
                # Another parameter, or the next challenge's scheme.
                rest = text[pos + 1:]
                if _PARAM.match(rest):
                    pos += 1
                    continue
                pos += 1
                break
            if pos < len(text):
                return


def find(challenges: list[Challenge], *schemes: str) -> Challenge | None:
    for challenge in challenges:
        if challenge.scheme in schemes:
            return challenge
    return None
