"""Secrets in the config come from the environment: a value that is exactly
`${NAME}` is replaced by the variable NAME. A secret written out in the
file itself is refused, so that config files can be shared and checked in
without leaking one."""
from __future__ import annotations

import re
from collections.abc import Mapping

from ...client import ConfigError

_REFERENCE = re.compile(r"\$\{([A-Za-z_][A-Za-z0-9_]*)\}")


def secret_from_env(value: object, where: str, environ: Mapping[str, str]) -> str:
    """The secret `value` (a `${NAME}` reference) stands for. Raises
    ConfigError naming `where` and the variable, never the secret."""
    if not isinstance(value, str):
        raise ConfigError(f"{where} must be a string \"${{NAME}}\" naming an environment variable")
    match = _REFERENCE.fullmatch(value.strip())
    if match is None:
        raise ConfigError(f"{where} must be a reference \"${{NAME}}\" to an environment variable "
                          "that holds the secret, not the secret itself")
    name = match.group(1)
    secret = environ.get(name)
    if secret is None:
        raise ConfigError(f"{where}: the environment variable {name} is not set")
    if not secret.strip():
        raise ConfigError(f"{where}: the environment variable {name} is empty")
    return secret
