"""Type stubs of `routes.veldrift`, the Responses API adapter (the module itself is compiled)."""

import json as json
import urllib as urllib
import urllib.error
import urllib.request
from collections.abc import Generator, Iterable, Mapping, MutableMapping
from email.message import Message
from typing import IO, Any, Literal, NotRequired, Protocol, TypeVar, TypedDict, final, overload

_T = TypeVar("_T")

# ---- request side (build_payload and its parts) ----

class _TextPart(TypedDict):
    type: str  # the caller's text_type: "input_text" for user content, "output_text" for assistant content
    text: str

class _ImagePart(TypedDict):
    type: Literal["input_image"]
    image_url: str

_ContentPart = _TextPart | _ImagePart
_Content = str | list[_ContentPart]

class _MessageItem(TypedDict):
    role: Literal["user", "assistant"]
    content: _Content

class _FunctionCallItem(TypedDict):
    type: Literal["function_call"]
    call_id: str
    name: str
    arguments: Any  # as given by the assistant message, normally a JSON text

class _FunctionCallOutputItem(TypedDict):
    type: Literal["function_call_output"]
    call_id: str
    output: str

_InputItem = _MessageItem | _FunctionCallItem | _FunctionCallOutputItem

class _FlatTool(TypedDict):
    type: Literal["function"]
    name: Any
    description: Any
    parameters: Any  # the tool's JSON schema, shared with the input definition
    strict: Literal[False]

class _StreamOptions(TypedDict):
    include_usage: Literal[True]

class _Reasoning(TypedDict, total=False):
    effort: str  # "minimal", "low", "medium", "high", ... as the model takes them
    summary: str | None  # "auto", "concise" or "detailed": the summaries stream as reasoning deltas

class _ResponsesRequest(TypedDict):
    """The request body of build_payload, keys in this order. An argument given (0 included) wins over
    the configuration; only None falls back. stream_raw sends the body as built, so a host leaves a key
    out by deleting it (`del payload["max_output_tokens"]`, `payload.pop("stream_options", None)`), and
    adds other keys of the Responses request the same way (`payload["store"] = False`)."""

    model: Any  # the configuration's "model", default "gpt-4o"
    input: list[_InputItem]
    # Always present in a built body: the call's max_tokens, else the configuration's, else 50000 (None when
    # the configuration holds None). NotRequired so that a host may delete it.
    max_output_tokens: NotRequired[Any]
    instructions: NotRequired[str]  # the system and developer texts, when there are any
    temperature: NotRequired[Any]  # the call's, else the configuration's, else 0.7 (reasoning models may refuse it); absent when the configuration holds None
    stream: NotRequired[Literal[True]]
    stream_options: NotRequired[_StreamOptions]  # added to every streamed body; pop it for an endpoint that refuses it
    tools: NotRequired[list[_FlatTool]]  # when tools is non-empty
    tool_choice: NotRequired[Any]  # as given, unless None or skip_tool_choice
    # {"effort": the configuration's "reasoning_effort", "summary": "auto"} when that is true
    reasoning: NotRequired[_Reasoning]
    # Never written by build_payload: other keys of the Responses request that a host may add.
    background: NotRequired[bool]
    conversation: NotRequired[Any]
    include: NotRequired[list[str]]
    max_tool_calls: NotRequired[int | None]
    metadata: NotRequired[dict[str, str] | None]
    parallel_tool_calls: NotRequired[bool]
    previous_response_id: NotRequired[str | None]
    prompt: NotRequired[Any]
    prompt_cache_key: NotRequired[str]
    prompt_cache_retention: NotRequired[str | None]
    safety_identifier: NotRequired[str]
    service_tier: NotRequired[str | None]
    store: NotRequired[bool]
    text: NotRequired[dict[str, Any]]
    top_logprobs: NotRequired[int | None]
    top_p: NotRequired[float | None]
    truncation: NotRequired[str | None]
    user: NotRequired[str]

# ---- stream deltas (what stream_raw yields) ----
# The delta shapes are final, so `"content" in delta` and the like narrow a _Delta to one shape.

class _PromptTokensDetails(TypedDict):
    cached_tokens: int

class _CompletionTokensDetails(TypedDict):
    reasoning_tokens: int

class _Usage(TypedDict):
    prompt_tokens: int
    completion_tokens: int
    total_tokens: int
    # Each only when the endpoint reports the count (as an int); never in the zero usage.
    prompt_tokens_details: NotRequired[_PromptTokensDetails]
    completion_tokens_details: NotRequired[_CompletionTokensDetails]

@final
class _TextDelta(TypedDict):
    content: str
    _refusal: NotRequired[Literal[True]]  # a piece of a refusal (still the answer the user sees)

@final
class _ReasoningDelta(TypedDict):
    reasoning_content: str
    _reasoning_kind: NotRequired[Literal["summary"]]  # a piece of a reasoning summary; absent for raw reasoning

class _ToolCallFunction(TypedDict):
    name: str
    arguments: str

class _ToolCall(TypedDict):
    index: int
    id: str
    function: _ToolCallFunction

@final
class _ToolCallDelta(TypedDict):
    tool_calls: list[_ToolCall]  # exactly one entry

@final
class _FinishDelta(TypedDict):
    """The end of a completed response ("response.completed")."""

    _finish_reason: Literal["stop", "tool_calls"]
    _usage: _Usage

@final
class _FailureDelta(TypedDict):
    """A failed turn: a failure the server reported inside the stream ("Responses API response.failed: ...",
    "Responses API error: ..."), or a reply that ended without a closing event: "Responses API stream ended
    before response.completed", or "Responses API reply is not an event stream (Content-Type: ...)" when its
    Content-Type is not text/event-stream."""

    _finish_reason: Literal["error"]
    _usage: _Usage  # all zeros unless the server reported usage with the failure
    _error: str
    # What a program decides on: the endpoint's error code (its "code", else its "type", for instance
    # "rate_limit_exceeded", "insufficient_quota", "server_error", "context_length_exceeded"), the reason of
    # an incomplete response ("max_output_tokens", "content_filter"), "stream_ended" or "not_event_stream"
    # for a reply without a closing event; "" when the endpoint gave none.
    _error_code: str

_Delta = _TextDelta | _ReasoningDelta | _ToolCallDelta | _FinishDelta | _FailureDelta

# ---- the Chat Completions result of normalize_response ----
# Ids, names, arguments and token counts are copied from the Responses result as they are (a JSON reply
# gives strings and ints); missing ones read "" and 0.

class _ChatToolCallFunction(TypedDict):
    name: str
    arguments: str  # the JSON text of the call's arguments, not parsed

class _ChatToolCall(TypedDict):
    id: str  # the item's "call_id", else its "id"
    type: Literal["function"]
    function: _ChatToolCallFunction

class _ChatMessage(TypedDict):
    role: Literal["assistant"]
    content: str  # the message items' text parts (refusals included) joined, "" when there are none
    refusal: NotRequired[str]  # the refusal parts' text, present only when the result holds a refusal
    tool_calls: NotRequired[list[_ChatToolCall]]  # present only when the result holds a call

class _ChatChoice(TypedDict):
    index: Literal[0]
    message: _ChatMessage
    finish_reason: Literal["stop", "tool_calls"]

class _ChatCompletion(TypedDict):
    """The result of normalize_response for a Responses result, keys in this order."""

    id: str
    object: Literal["chat.completion"]
    model: str
    choices: list[_ChatChoice]  # exactly one
    usage: _Usage

# ---- functions ----

def convert_messages(api_messages: Iterable[Mapping[str, Any]]) -> tuple[str | None, list[_InputItem]]: ...
def _normalize_content(content: Any, text_type: str) -> _Content: ...
def convert_tools(tools: Iterable[Mapping[str, Any]] | None) -> list[_FlatTool]: ...
def build_payload(
    api_messages: Iterable[Mapping[str, Any]],
    llm_config: Mapping[str, Any],
    tools: Iterable[Mapping[str, Any]] | None = None,
    tool_choice: Any = None,
    stream: object = False,
    max_tokens: int | None = None,
    temperature: float | None = None,
    skip_tool_choice: object = False,
) -> _ResponsesRequest: ...
@overload
def normalize_response(resp: dict[str, Any]) -> _ChatCompletion:
    """A Responses result (a dict) comes back as a new Chat Completions result; a dict that already holds
    "choices" is taken to be one and comes back unchanged."""

@overload
def normalize_response(resp: _T) -> _T:
    """Anything that is not a dict comes back unchanged."""

def stream_raw(
    url: str,
    headers: Mapping[str, str],
    payload: Mapping[str, Any],
    debug_logger: MutableMapping[str, Any] | None = None,
    *,
    timeout: float | None = 300,
    opener: _Opener | None = None,
    retries: int = 0,
) -> Generator[_Delta, object, None]:
    """Nothing is sent before the first advance. timeout (seconds, > 0; None: none) is that of connecting and
    of each read; opener replaces the module's _urllib_opener_local for this call; retries sends a request
    whose opening failed with 408, 409, 429, 500, 502, 503, 504, a connection error or a time-out again, at
    most that many times (debug_logger["retries"] lists them). Unless headers name them (in any letter
    case), the request carries Content-Type: application/json and Accept: text/event-stream. close() from
    another thread while the stream is being advanced returns at once; that advance ends the stream
    (StopIteration, nothing more yielded, debug_logger["stopped"] = True)."""

class _PostRedirectHandlerLocal(urllib.request.HTTPRedirectHandler):
    def redirect_request(
        self, req: urllib.request.Request, fp: IO[bytes], code: int, msg: str, headers: Message, newurl: str
    ) -> urllib.request.Request | None: ...

class _Opener(Protocol):
    """What stream_raw needs of its opener: open(request, timeout=...) giving a response that is a
    context manager with read(size), and whose `headers` (when it has them) give the Content-Type through
    headers.get("Content-Type") when a reply ends without a closing event. urllib's OpenerDirector is one.
    With stream_raw(..., timeout=None) it gets None. A Stop from another thread wakes a read blocked on urllib's own response (its socket); any other
    response is stopped when its read returns."""

    def open(self, fullurl: urllib.request.Request, /, *, timeout: float) -> Any: ...

# The opener stream_raw looks up at every call: the host rebinds it to change time-outs, proxies or TLS.
_urllib_opener_local: _Opener
