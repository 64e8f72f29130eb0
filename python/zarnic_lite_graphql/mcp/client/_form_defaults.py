"""The defaults of an elicitation form: a field of the requested schema may
carry a `default`, and an accepted form that leaves such a field out gets
its default, so that the server always receives the value the form showed.

    result = with_form_defaults(params, await handler(server, params))

Only a form (no `mode`, or `"form"`) that was accepted is touched, and only
fields the answer leaves out: a value the user gave is never replaced. The
handler is given the params unchanged, defaults included, to show them.
"""
from __future__ import annotations

import copy
from typing import Any


def form_defaults(params: dict[str, Any]) -> dict[str, Any]:
    """{field: default} for each field of a form's requested schema that
    names a default."""
    if params.get("mode", "form") != "form":
        return {}
    schema = params.get("requestedSchema")
    properties = schema.get("properties") if isinstance(schema, dict) else None
    if not isinstance(properties, dict):
        return {}
    return {name: field["default"] for name, field in properties.items()
            if isinstance(field, dict) and "default" in field}


def with_form_defaults(params: dict[str, Any], result: Any) -> Any:
    """The handler's result, with the form's defaults for the fields an
    accepted answer leaves out; any other result as it is."""
    if not isinstance(result, dict) or result.get("action") != "accept":
        return result
    defaults = form_defaults(params)
    content = result.get("content", {})
    if not defaults or not isinstance(content, dict):
        return result
    missing = {name: copy.deepcopy(value) for name, value in defaults.items()
               if name not in content}
    if not missing:
        return result
    return {**result, "content": {**content, **missing}}
