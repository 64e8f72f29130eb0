"""What both hosts take from their callers and check the same way: the
variables of an execute, and a grace period in seconds."""
from __future__ import annotations

import json
import math
from collections.abc import Mapping
from typing import Any

Variables = Mapping[str, Any] | str | None


def variables_text(variables: Variables) -> str | None:
    """Variables as the engine takes them: JSON text, or None."""
    if variables is None or isinstance(variables, str):
        return variables
    if not isinstance(variables, Mapping):
        raise TypeError("variables must be a mapping of names to values or a JSON text, not "
                        f"{type(variables).__qualname__}")
    try:
        return json.dumps(dict(variables), ensure_ascii=False, allow_nan=False)
    except (TypeError, ValueError) as error:
        raise type(error)(f"the variables cannot be written as JSON: {error}") from None


def check_grace(name: str, grace: float) -> float:
    if (isinstance(grace, bool) or not isinstance(grace, (int, float)) or not math.isfinite(grace)
            or grace < 0):
        raise ValueError(f"{name} must be a finite number of seconds, 0 or more, not {grace!r}")
    return grace
