// _PostRedirectHandlerLocal.redirect_request: repeat POST/PUT with body and headers on 307/308 and leave
// every other redirect to the library, without carrying credentials to another origin.
#include "veldrift.hpp"

using pyh::Ref;

namespace veldrift {

const char post_redirect_handler_doc[] = "Preserve POST method + body on 307/308 redirects (default urllib converts to GET).";

namespace {

// Lowercase names only: each header name is lowered before it is compared with these, so
// "Authorization" or "X-Api-Key" also matches.
const char* const kCredentialHeaders[] = {"authorization", "proxy-authorization", "cookie", "api-key", "x-api-key"};

// Python equality against a fresh str or int, so a code object that compares equal to 307 matches
// as well.
bool equals(PyObject* a, const char* s) { return pyh::equal(a, pyh::str(s).get()); }
bool equals(PyObject* a, long v) { return pyh::equal(a, pyh::integer(v).get()); }

// (scheme, host, port) with the default port filled in; empty when the URL has no usable port.
Ref origin(PyObject* parse, PyObject* url) {
    Ref parts = pyh::call_method(parse, "urlsplit", Ref::borrow(url));
    Ref scheme = pyh::call_method(pyh::attr(parts.get(), "scheme").get(), "lower");
    Ref host = pyh::attr(parts.get(), "hostname");
    // Reading .port raises ValueError for a port that is out of range or not a number. Such a URL
    // gets an empty Ref, and the caller then treats the redirect as going to another origin.
    Ref port(PyObject_GetAttrString(parts.get(), "port"));
    if (!port) {
        if (!pyh::matches(PyExc_ValueError)) throw pyh::PyError{};
        PyErr_Clear();
        return Ref();
    }
    // Only http and https get a default port; any other scheme keeps None.
    if (port.get() == Py_None) {
        if (equals(scheme.get(), "http")) port = pyh::integer(80);
        else if (equals(scheme.get(), "https")) port = pyh::integer(443);
    }
    return pyh::tuple(scheme, host, port);
}

// Both header dicts of the outgoing request are cleaned. Any field that is missing or not a dict
// is skipped.
void drop_credentials(PyObject* request) {
    for (const char* field : {"headers", "unredirected_hdrs"}) {
        Ref hdrs = pyh::attr_opt(request, field);
        if (!hdrs || !PyDict_Check(hdrs.get())) continue;
        // The key names are copied into a list first, because deleting from a dict while iterating
        // over it would fail.
        Ref names = pyh::check(PySequence_List(hdrs.get()));
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(names.get()); ++i) {
            Ref name = Ref::borrow(PyList_GET_ITEM(names.get(), i));
            if (!PyUnicode_Check(name.get())) continue;
            Ref lower = pyh::call_method(name.get(), "lower");
            for (const char* cred : kCredentialHeaders) {
                if (equals(lower.get(), cred)) {
                    pyh::check_rc(PyObject_DelItem(hdrs.get(), name.get()));
                    // The name is gone once deleted, so no other credential name needs to be
                    // checked.
                    break;
                }
            }
        }
    }
}

Ref redirect_request(PyObject* module, PyObject* cls, PyObject* self, PyObject* req, PyObject* fp, PyObject* code,
                     PyObject* msg, PyObject* headers, PyObject* newurl) {
    Ref m = pyh::call_method(req, "get_method");
    Ref out;
    // Only POST or PUT with 307 or 308 is rebuilt by hand, keeping the method, data and
    // req.headers. Nothing from unredirected_hdrs is passed on.
    if ((equals(m.get(), "POST") || equals(m.get(), "PUT")) && (equals(code, 307) || equals(code, 308))) {
        Ref request_cls = pyh::attr(pyh::attr(pyh::global(module, "urllib").get(), "request").get(), "Request");
        Ref data = pyh::attr(req, "data");
        Ref hdrs = pyh::attr(req, "headers");
        Ref origin_host = pyh::attr(req, "origin_req_host");
        out = pyh::call_kw(request_cls.get(), {newurl},
                           {{"data", data.get()}, {"headers", hdrs.get()}, {"method", m.get()},
                            {"origin_req_host", origin_host.get()}, {"unverifiable", Py_True}});
    } else {
        // super(cls, self) is built by calling the super type, then the base redirect_request gets
        // the same six arguments.
        Ref base = pyh::call(reinterpret_cast<PyObject*>(&PySuper_Type), Ref::borrow(cls), Ref::borrow(self));
        out = pyh::call_method(base.get(), "redirect_request", Ref::borrow(req), Ref::borrow(fp), Ref::borrow(code),
                               Ref::borrow(msg), Ref::borrow(headers), Ref::borrow(newurl));
    }
    // A None result means the redirect is refused, so there is nothing to strip.
    if (out.get() == Py_None) return out;
    // An API key must not follow a redirect to another origin (another host, port or scheme).
    Ref parse = pyh::import("urllib.parse");
    Ref old_url = pyh::attr(req, "full_url");
    Ref from = origin(parse.get(), old_url.get());
    Ref to = origin(parse.get(), newurl);
    // The check runs on both branches. For example, http to https, or a change of host, clears the
    // credentials, and so does an unreadable port on either side.
    if (!from || !to || !pyh::equal(from.get(), to.get())) drop_credentials(out.get());
    return out;
}

PyObject* py_redirect_request(PyObject* cls, PyTypeObject* defining_class, PyObject* const* args, std::size_t nargsf,
                              PyObject* kwnames) {
    return pyh::guard([&] {
        auto a = pyh::parse(pyh::signature<7>("_PostRedirectHandlerLocal.redirect_request", "self", "req", "fp", "code",
                                                 "msg", "headers", "newurl"),
                            args, nargsf, kwnames);
        // The module of the defining class supplies the urllib global used above.
        PyObject* module = PyType_GetModule(defining_class);
        if (!module) throw pyh::PyError{};
        return redirect_request(module, cls, a[0], a[1], a[2], a[3], a[4], a[5], a[6]);
    });
}

}  // namespace

// The table ends with a null entry.
PyMethodDef post_redirect_handler_methods[] = {
    {"redirect_request",
     pyh::cfunction(py_redirect_request),
     METH_METHOD | METH_FASTCALL | METH_KEYWORDS,
     "redirect_request(self, req, fp, code, msg, headers, newurl)\n--\n\n"
     "Repeat a POST or PUT, body and headers included, at the new URL on 307 and 308; leave every other\n"
     "redirect to the base handler. Credentials do not follow a redirect to another origin."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace veldrift
