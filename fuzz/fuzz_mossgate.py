"""routes.mossgate's functions on fuzzed arguments: get_free_model_choices, resolve_free_model (indices
of every JSON-ish kind, configurations with and without a system prompt) and build_endpoint (bases made
of URL pieces, header mappings with the attribution and credential names in several spellings).

Checks against the renderings in rules.py: build_endpoint's URL and headers (a new dict; the caller's
untouched); the row resolve_free_model picks, its configuration (a new dict equal to that choice, with
"system_prompt" after the twelve keys when the configuration is truthy) and its one INFO record;
either both the function and its rule raise (never SystemError) or neither does. The module's
constants keep their values and reference counts; repeats keep no memory.
"""
import logging

import atheris

from common import calling, check, leaves, main, no_growth, refcounts, same_refcounts
import rules

from routes import mossgate  # noqa: E402  (the staged module of the fuzzing build)

BASE_PIECES = ["https://api.example.test", "http://127.0.0.1:8080", "/zen", "/v1", "/v1beta", "/", "//", "?q=/v1",
               "/chat/completions", " ", "é", "/V1"]
HEADER_NAMES = ["Authorization", "authorization", "AUTHORIZATION", "X-Title", "HTTP-Referer", "http-referer",
                "Accept", "x"]


class Records(logging.Handler):
    def __init__(self):
        super().__init__(logging.DEBUG)
        self.records = []

    def emit(self, record):
        self.records.append(record)


RECORDS = Records()
logging.getLogger("quorvane.mossgate").addHandler(RECORDS)
logging.getLogger("quorvane.mossgate").setLevel(logging.INFO)
CONSTANTS = ("FREE_MODEL_BASE", "FREE_PROVIDER_TYPE", "FREE_API_BASE", "FREE_KEYLESS_PLACEHOLDER",
             "FREE_ATTRIBUTION_HEADERS", "MOSSGATE")


def value(fdp):
    k = fdp.ConsumeIntInRange(0, 9)
    if k == 0:
        return None
    if k == 1:
        return fdp.ConsumeBool()
    if k in (2, 3):
        return 900000 + fdp.ConsumeIntInRange(-3, 6)
    if k == 4:
        return fdp.ConsumeInt(8)
    if k == 5:
        return fdp.PickValueInList([900001.9, -0.5, float("inf"), float("nan"), 1e30])
    if k == 6:
        return fdp.PickValueInList([" 900002 ", "900_003", "0x10", "９０００００", "abc", ""]) 
    if k == 7:
        return fdp.ConsumeUnicode(8)
    return [value(fdp)] if fdp.ConsumeBool() else {"system_prompt": value(fdp)}


def base(fdp):
    k = fdp.ConsumeIntInRange(0, 7)
    if k == 0:
        return fdp.PickValueInList([None, "", 0, [], b"https://b/v1"])
    if k == 1:
        return fdp.ConsumeUnicode(16)
    return "".join(fdp.PickValueInList(BASE_PIECES) for _ in range(fdp.ConsumeIntInRange(1, 5)))


def headers(fdp):
    k = fdp.ConsumeIntInRange(0, 7)
    if k == 0:
        return fdp.PickValueInList([None, {}, [], [("a", "b")], "ab", 5])
    return {fdp.PickValueInList(HEADER_NAMES) if fdp.ConsumeIntInRange(0, 7) else fdp.ConsumeUnicode(6): value(fdp)
            for _ in range(fdp.ConsumeIntInRange(0, 5))}


def expected_config(row, all_config):
    cfg = dict(mossgate.get_free_model_choices()[row])
    if all_config:
        cfg["system_prompt"] = all_config.get("system_prompt", "")
    return cfg


def run_case(data):
    fdp = atheris.FuzzedDataProvider(data)
    constants = {n: getattr(mossgate, n) for n in CONSTANTS}
    const_leaves = leaves(list(constants.values()))
    const_before = refcounts(const_leaves)
    which = fdp.ConsumeIntInRange(0, 2)
    if which == 0:
        api_base, hdrs = base(fdp), headers(fdp)
        args = [api_base, hdrs]
        watched = leaves(args)
        before = refcounts(watched)
        snapshot = repr(hdrs)
        want, want_exc = calling(rules.build_endpoint, api_base, hdrs, mossgate.FREE_API_BASE,
                                 mossgate.FREE_ATTRIBUTION_HEADERS)
        got, exc = calling(mossgate.build_endpoint, *args)
        check((exc is None) == (want_exc is None), "build_endpoint raises where its rule does not, or the reverse",
              args, exc, want_exc)
        if exc is None:
            check(type(got) is tuple and got == want and list(got[1]) == list(want[1]),
                  "build_endpoint differs from its rule", args, got, want)
            check(got[1] is not hdrs, "build_endpoint returns a new headers dict")
        check(repr(hdrs) == snapshot, "build_endpoint changed the caller's headers")
        fn = lambda: calling(mossgate.build_endpoint, *args)  # noqa: E731
    elif which == 1:
        index = value(fdp)
        all_config = fdp.PickValueInList([None, {}, {"x": 1}]) if fdp.ConsumeBool() else value(fdp)
        args = [index, all_config] if fdp.ConsumeBool() else [index]
        watched = leaves(args)
        before = refcounts(watched)
        RECORDS.records.clear()
        row, row_exc = calling(rules.resolve_index, index, mossgate.FREE_MODEL_BASE, len(mossgate.MOSSGATE))
        want, want_exc = (None, row_exc) if row is None else calling(expected_config, row, args[1] if len(args) > 1 else None)
        del row_exc
        got, exc = calling(mossgate.resolve_free_model, *args)
        check((exc is None) == (want_exc is None), "resolve_free_model raises where its rule does not, or the reverse",
              args, exc, want_exc)
        if exc is None:
            check(got == want and (got is None or list(got) == list(want)), "resolve_free_model differs", args, got, want)
            if got is not None:
                check(got is not mossgate.get_free_model_choices()[row], "a new configuration")
                msgs = [r.getMessage() for r in RECORDS.records]
                check(msgs == [f"[FREE MODELS] resolved index {int(index)} -> {got['model']}"], "the INFO record", msgs)
            else:
                check(not RECORDS.records, "no record without a resolution")
        def fn():
            calling(mossgate.resolve_free_model, *args)
            RECORDS.records.clear()
    else:
        args = []
        watched, before = [], []
        got = mossgate.get_free_model_choices()
        want = [{"name": n, "model": m, "provider": mossgate.FREE_PROVIDER_TYPE, "api_type": mossgate.FREE_PROVIDER_TYPE,
                 "api_base": mossgate.FREE_API_BASE, "api_key": mossgate.FREE_KEYLESS_PLACEHOLDER, "enabled": True,
                 "modalities": ["text"], "max_context": c, "max_tokens": 16384, "temperature": 0.7, "free": True}
                for n, m, c in mossgate.MOSSGATE]
        check(got == want and all(list(a) == list(b) for a, b in zip(got, want)), "get_free_model_choices", got)
        fn = mossgate.get_free_model_choices
        exc = want_exc = None
    del got, want, exc, want_exc
    RECORDS.records.clear()
    same_refcounts(watched, before, "mossgate")
    check({n: getattr(mossgate, n) for n in CONSTANTS} == constants, "the module constants changed")
    same_refcounts(const_leaves, const_before, "mossgate constants")
    no_growth(fn, "mossgate")
    RECORDS.records.clear()


if __name__ == "__main__":
    main(run_case, "quorvane.dict")
