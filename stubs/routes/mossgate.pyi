"""Type stubs of `routes.mossgate`, the free model catalog (the module itself is compiled)."""

from collections.abc import Mapping
from logging import Logger
from typing import Literal, NotRequired, TypedDict

class _ModelConfig(TypedDict):
    """One model configuration of the catalog, keys in this order."""

    name: str
    model: str
    provider: str
    api_type: str
    api_base: str
    api_key: str
    enabled: Literal[True]
    modalities: list[str]
    max_context: int
    max_tokens: int
    temperature: float
    free: Literal[True]

class _ResolvedModelConfig(_ModelConfig):
    """A resolved configuration; "system_prompt" is there when the caller passed a truthy all_config."""

    system_prompt: NotRequired[str | None]

log: Logger
FREE_MODEL_BASE: int
FREE_PROVIDER_TYPE: str
FREE_API_BASE: str
FREE_KEYLESS_PLACEHOLDER: str
FREE_ATTRIBUTION_HEADERS: dict[str, str]
MOSSGATE: list[tuple[str, str, int]]  # (display name, model id, maximum context)

def get_free_model_choices() -> list[_ModelConfig]: ...
def resolve_free_model(model_index: object, all_config: Mapping[str, object] | None = None) -> _ResolvedModelConfig | None:
    """model_index: anything int() takes (an int, a decimal string, a finite float); anything else gives
    None, except an infinite float, which raises OverflowError."""
def build_endpoint(api_base: str | None, headers: Mapping[str, str] | None) -> tuple[str, dict[str, str]]:
    """The headers come back without Authorization, Api-Key, X-Api-Key and Cookie, in any letter case."""
