// Interned key and value strings of the conversions, made once per module object and kept in its state.
// Only immutable constants live here: nothing a host can rebind.
#pragma once
#include "veldrift.hpp"

namespace veldrift {

#define VELDRIFT_KEYS(X)                                                                                       \
    X(empty, "") X(role, "role") X(content, "content") X(tool_calls, "tool_calls")                             \
    X(tool_call_id, "tool_call_id") X(id, "id") X(function, "function") X(name, "name")                        \
    X(arguments, "arguments") X(type, "type") X(text, "text") X(output_text, "output_text")                    \
    X(image_url, "image_url") X(image, "image") X(output_image, "output_image") X(input_image, "input_image")   \
    X(input_text, "input_text") X(url, "url") X(call_id, "call_id") X(output, "output")                        \
    X(system, "system") X(developer, "developer") X(user, "user") X(assistant, "assistant") X(tool, "tool")     \
    X(function_call, "function_call") X(function_call_output, "function_call_output")                          \
    X(description, "description") X(parameters, "parameters") X(strict, "strict") X(object, "object")          \
    X(properties, "properties") X(json, "json") X(dumps, "dumps") X(ensure_ascii, "ensure_ascii")              \
    X(normalize_content_name, "_normalize_content") X(convert_messages_name, "convert_messages")               \
    X(convert_tools_name, "convert_tools") X(get, "get") X(strip, "strip") X(blank_line, "\n\n")              \
    X(model, "model") X(temperature, "temperature") X(max_tokens, "max_tokens") X(gpt_4o, "gpt-4o")            \
    X(input, "input") X(max_output_tokens, "max_output_tokens") X(instructions, "instructions")                \
    X(stream, "stream") X(stream_options, "stream_options") X(include_usage, "include_usage")                  \
    X(tools, "tools") X(tool_choice, "tool_choice") X(choices, "choices") X(usage, "usage")                    \
    X(message, "message") X(input_tokens, "input_tokens") X(prompt_tokens, "prompt_tokens")                    \
    X(output_tokens, "output_tokens") X(completion_tokens, "completion_tokens") X(total_tokens, "total_tokens") \
    X(index, "index") X(finish_reason, "finish_reason") X(stop, "stop") X(chat_completion, "chat.completion")      \
    X(loads, "loads") X(delta, "delta") X(reasoning_content, "reasoning_content") X(item_id, "item_id")     \
    X(output_index, "output_index") X(summary_index, "summary_index") X(refusal, "refusal")                   \
    X(input_tokens_details, "input_tokens_details") X(prompt_tokens_details, "prompt_tokens_details")           \
    X(cached_tokens, "cached_tokens") X(output_tokens_details, "output_tokens_details")                        \
    X(completion_tokens_details, "completion_tokens_details") X(reasoning_tokens, "reasoning_tokens")          \
    X(reasoning_effort, "reasoning_effort") X(reasoning, "reasoning") X(effort, "effort") X(summary, "summary") \
    X(auto_, "auto")

struct Keys {
#define X(field, text) PyObject* field;
    VELDRIFT_KEYS(X)
#undef X
    PyObject* zero;            // 0
    PyObject* default_temp;    // 0.7
    PyObject* default_max;     // 50000
    PyObject* kw_ensure_ascii; // ("ensure_ascii",), keyword names of the json.dumps call
};

// New key set (a C++ PyError with the exception set on failure); released with keys_free.
Keys* keys_new();
int keys_traverse(Keys* k, visitproc visit, void* arg);
void keys_free(Keys* k);

// `m.get(key, dflt)` (pyh::mapping_get) with the module's interned name of `get`.
inline pyh::Ref get(const Keys& k, PyObject* m, PyObject* key, PyObject* dflt = Py_None) {
    return pyh::mapping_get(m, key, dflt, k.get);
}

// Appends Chat Completions' token details to a normalized usage `out`, each only where `usage` reports
// the count as an int (response_normalization.cpp).
void add_usage_details(const Keys& k, PyObject* out, PyObject* usage);

// `d[key] = v` on a dict of our own making.
inline void put(PyObject* d, PyObject* key, PyObject* v) { pyh::check_rc(PyDict_SetItem(d, key, v)); }

}  // namespace veldrift
