// Status icon pictures: the logo with a coloured status dot, or a drawn placeholder.
#include "pennock.hpp"

using pyh::Ref;

namespace pennock {
namespace {

// Hex colour strings: the running one is also the default `color` of `_draw_icon_image`, and the
// stopped one is used only by `create_stopped_icon`.
constexpr const char* kRunningColor = "#4CAF50";
constexpr const char* kStoppedColor = "#F44336";

// Python's a // b for b > 0.
long long floordiv(long long a, long long b) {
    long long q = a / b;
    // C++ division truncates toward zero, so for a negative `a` with a remainder the quotient is
    // lowered by one. For example, -7 / 2 gives -3 in C++ and drops to -4, which is what -7 // 2
    // gives in Python.
    if ((a % b != 0) && (a < 0)) --q;
    return q;
}

// Builds a new four-item list [x0, y0, x1, y1], the bounding-box form the drawing calls take.
Ref box(long long x0, long long y0, long long x1, long long y1) {
    Ref l = pyh::check(PyList_New(4));
    long long v[4] = {x0, y0, x1, y1};
    // `PyList_SET_ITEM` steals a reference, so each integer is handed over with `release()`
    // instead of being released again by its `Ref`.
    for (Py_ssize_t i = 0; i < 4; ++i) PyList_SET_ITEM(l.get(), i, pyh::integer(v[i]).release());
    return l;
}

// Calls `draw.ellipse(bx, fill=fill)`; `fill` is either the caller's colour object or a hex
// literal built by the caller.
void ellipse(PyObject* draw, const Ref& bx, PyObject* fill) {
    Ref meth = pyh::attr(draw, "ellipse");
    pyh::call_kw(meth.get(), {bx.get()}, {{"fill", fill}});
}

// `size` as the caller gave it: an exact int as is, another number through int().
Ref size_arg(PyObject* o) {
    // An exact int is returned unchanged, so int subclasses, floats and other numbers all go
    // through `int()` below.
    if (PyLong_CheckExact(o)) return Ref::borrow(o);
    if (PyNumber_Check(o)) {
        PyObject* r = PyNumber_Long(o);
        if (r) return Ref(r);
        // Only a `TypeError` from `int()` is dropped, so the generic message below can replace it.
        // Any other error propagates, such as the `ValueError` or `OverflowError` a NaN or
        // infinite float raises.
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw pyh::PyError{};
        PyErr_Clear();
    }
    // Reached for non-numbers and for numbers whose `int()` raised `TypeError`. No value is
    // returned after this call; the error it raises ends the function.
    pyh::raisef(PyExc_TypeError, "_draw_icon_image() argument 'size' must be int, not %s",
                o == Py_None ? "None" : Py_TYPE(o)->tp_name);
}

// Opens the logo, resizes it to size×size with `LANCZOS` resampling, converts it to RGBA and
// paints the status dot on it. `size_obj`, the Python int, forms the dimensions tuple, while
// `size`, its C value, drives the dot geometry.
Ref logo_picture(PyObject* module, PyObject* icon_path, PyObject* color, PyObject* size_obj, long long size) {
    Ref image_mod = pyh::global(module, "Image");
    Ref opened = pyh::call_method(image_mod.get(), "open", icon_path);
    Ref lanczos = pyh::attr(image_mod.get(), "LANCZOS");
    Ref dims = pyh::tuple(Ref::borrow(size_obj), Ref::borrow(size_obj));
    Ref resized = pyh::call_method(opened.get(), "resize", dims, lanczos);
    Ref base = pyh::call_method(resized.get(), "convert", pyh::str("RGBA"));
    Ref draw = pyh::call_method(pyh::global(module, "ImageDraw").get(), "Draw", base);

    // The dot radius is size//8 with a floor of 4, and the margin is size//16 with a floor of 2.
    // At the default 64 that gives radius 8 and margin 4, so the centre `c` is 64-4-8 = 52 on both
    // axes, in the bottom-right corner. At 16 the floors apply: radius 4, margin 2, c = 10.
    long long dot_radius = floordiv(size, 8) < 4 ? 4 : floordiv(size, 8);
    long long dot_margin = floordiv(size, 16) < 2 ? 2 : floordiv(size, 16);
    long long c = size - dot_margin - dot_radius;
    // A white disc one pixel larger is drawn first, so the coloured dot drawn over it next keeps a
    // one-pixel white ring. At 64 the boxes are [43,43,61,61] and then [44,44,60,60].
    ellipse(draw.get(), box(c - dot_radius - 1, c - dot_radius - 1, c + dot_radius + 1, c + dot_radius + 1),
            pyh::str("#FFFFFF").get());
    ellipse(draw.get(), box(c - dot_radius, c - dot_radius, c + dot_radius, c + dot_radius), color);
    return base;
}

// Starts from a fully transparent RGBA canvas of size×size, built from the same Python size object
// as the logo path uses.
Ref placeholder_picture(PyObject* module, PyObject* color, PyObject* size_obj, long long size) {
    Ref image_mod = pyh::global(module, "Image");
    Ref transparent = pyh::tuple(pyh::integer(0), pyh::integer(0), pyh::integer(0), pyh::integer(0));
    Ref dims = pyh::tuple(Ref::borrow(size_obj), Ref::borrow(size_obj));
    Ref image = pyh::call_method(image_mod.get(), "new", pyh::str("RGBA"), dims, transparent);
    Ref draw = pyh::call_method(pyh::global(module, "ImageDraw").get(), "Draw", image);

    Ref rounded = pyh::attr(draw.get(), "rounded_rectangle");
    // The background square is inset 2 pixels with its far corner at size-3. At 64 it spans
    // [2,2,61,61] with corner radius 10 and a fixed dark fill.
    Ref bg = box(2, 2, size - 3, size - 3);
    pyh::call_kw(rounded.get(), {bg.get()}, {{"radius", pyh::integer(10).get()}, {"fill", pyh::str("#263238").get()}});

    // The coloured circle is inset by size//4 on every side; at 64 its box is [16,16,48,48].
    long long margin = floordiv(size, 4);
    ellipse(draw.get(), box(margin, margin, size - margin, size - margin), color);
    // A small highlight with a partly transparent white fill sits up and left inside the circle.
    // At 64, hm is 21, giving [21,19,29,27]. Its extent stays 8 pixels whatever `size` is.
    long long hm = floordiv(size, 3);
    ellipse(draw.get(), box(hm, hm - 2, hm + 8, hm + 6), pyh::str("#FFFFFF80").get());
    return image;
}

Ref draw_icon_image(PyObject* module, PyObject* color, PyObject* size_arg_obj) {
    // `size` is converted before any file is touched, so a bad size raises without opening the
    // logo. A -1 result with an error set means the int does not fit a long long.
    Ref size_obj = size_arg(size_arg_obj);
    long long size = PyLong_AsLongLong(size_obj.get());
    if (size == -1 && PyErr_Occurred()) throw pyh::PyError{};

    Ref icon_path = pyh::global(module, "ICON_PATH");
    // The result of `ICON_PATH.exists()` picks the branch. The original Python size object is
    // passed on, so the image calls receive the caller's int rather than a rebuilt one.
    if (pyh::truthy(pyh::call_method(icon_path.get(), "exists").get())) {
        try {
            // Only `Exception` subclasses lead to the placeholder. Others, such as
            // `KeyboardInterrupt`, are rethrown unchanged.
            return logo_picture(module, icon_path.get(), color, size_obj.get(), size);
        } catch (const pyh::PyError&) {
            // An unreadable logo silently falls back to the placeholder.
            if (!pyh::matches(PyExc_Exception)) throw;
            PyErr_Clear();
        }
    }
    return placeholder_picture(module, color, size_obj.get(), size);
}

PyObject* draw_icon_image_impl(PyObject* module, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    return pyh::guard([&] {
        auto a = pyh::parse(pyh::signature<0>("_draw_icon_image", "color", "size"), args, nargsf, kwnames);
        // Both parameters are optional, so either slot may be null. A missing color takes the
        // running colour, and any given color must be an exact str, not a subclass. A missing size
        // becomes 64.
        Ref color = a[0] ? Ref::borrow(a[0]) : pyh::str(kRunningColor);
        pyh::require_exact(color.get(), &PyUnicode_Type, "_draw_icon_image", "color");
        Ref size = a[1] ? Ref::borrow(a[1]) : pyh::integer(64);
        return draw_icon_image(module, color.get(), size.get());
    });
}

Ref status_picture(PyObject* module, const char* color) {
    // Goes through the module's `_draw_icon_image` global rather than calling `draw_icon_image`
    // directly, so rebinding that global changes what both `create_*` functions return.
    return pyh::call(pyh::global(module, "_draw_icon_image"), pyh::str(color));
}

PyObject* create_running_icon_impl(PyObject* module, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    return pyh::guard([&] {
        // The signature has no parameters, so any argument passed is rejected before a picture is
        // drawn.
        pyh::parse(pyh::signature<0>("create_running_icon"), args, nargsf, kwnames);
        return status_picture(module, kRunningColor);
    });
}

PyObject* create_stopped_icon_impl(PyObject* module, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    return pyh::guard([&] {
        pyh::parse(pyh::signature<0>("create_stopped_icon"), args, nargsf, kwnames);
        return status_picture(module, kStoppedColor);
    });
}

}  // namespace

// In each docstring, the part up to the `--` marker line is the text signature that Python reports
// through `__text_signature__` and `help()`.
PyMethodDef draw_icon_image_def = {
    "_draw_icon_image", pyh::cfunction(draw_icon_image_impl), METH_FASTCALL | METH_KEYWORDS,
    "_draw_icon_image(color='#4CAF50', size=64)\n--\n\n"
    "Create a tray icon with status color.\n\n"
    "If icon.png exists, it is used as the base with a small status dot in the\n"
    "bottom-right corner; otherwise a placeholder is drawn: a dark rounded square\n"
    "with a colored circle."};
PyMethodDef create_running_icon_def = {"create_running_icon", pyh::cfunction(create_running_icon_impl),
                                       METH_FASTCALL | METH_KEYWORDS, "create_running_icon()\n--\n\nGreen icon = service running"};
PyMethodDef create_stopped_icon_def = {"create_stopped_icon", pyh::cfunction(create_stopped_icon_impl),
                                       METH_FASTCALL | METH_KEYWORDS, "create_stopped_icon()\n--\n\nRed icon = service stopped"};

}  // namespace pennock
