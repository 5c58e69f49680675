#include "module/arrays.hpp"

#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <type_traits>
#include <utility>

namespace kestrun::py {

namespace {

// A C-contiguous buffer of the native-order, aligned source array, released on scope exit.
class BufferView {
public:
    explicit BufferView(nb::handle array) {
        if (PyObject_GetBuffer(array.ptr(), &view_, PyBUF_C_CONTIGUOUS) != 0)
            throw nb::python_error();
    }
    ~BufferView() { PyBuffer_Release(&view_); }
    BufferView(const BufferView&) = delete;
    BufferView& operator=(const BufferView&) = delete;

    template <class S>
    std::span<const S> as() const {
        return {static_cast<const S*>(view_.buf), static_cast<std::size_t>(view_.len) / sizeof(S)};
    }

private:
    Py_buffer view_{};
};

// Whether every source value S comes back unchanged from T. Integer sources only; the buffer is
// native, aligned and contiguous, so it is read through typed pointers.
template <class T, class S>
bool every_value_survives(const BufferView& buffer) {
    const std::span<const S> values = buffer.as<S>();
    if constexpr (std::is_floating_point_v<T>) {
        // Exact exactly when the double converts back to the same integer; 2^63 (or 2^64) is the
        // one rounded value outside S, whose conversion back would be undefined.
        constexpr double kBeyond = std::is_signed_v<S> ? 0x1p63 : 0x1p64;
        for (const S v : values) {
            const double x = static_cast<double>(v);
            if (x == kBeyond || static_cast<S>(x) != v) return false;
        }
    } else {
        for (const S v : values) {
            if (!std::in_range<T>(v)) return false;
        }
    }
    return true;
}

enum class Verdict { keep, scan_i64, scan_u32, scan_u64, refuse };

// What converting an array of kind/itemsize into T needs: nothing (every value of that dtype
// survives), a scan of the values, or a refusal.
template <class T>
Verdict verdict_for(char kind, long itemsize) {
    if (kind == 'b') return Verdict::keep;
    if constexpr (std::is_floating_point_v<T>) {
        // Floats no wider than a double widen exactly; long double and complex never convert.
        if (kind == 'f') return itemsize <= 8 ? Verdict::keep : Verdict::refuse;
        if (kind == 'i' || kind == 'u') {
            if (itemsize <= 4) return Verdict::keep;
            if (itemsize == 8) return kind == 'i' ? Verdict::scan_i64 : Verdict::scan_u64;
        }
        return Verdict::refuse;
    } else {
        // Floats never become identifiers, whatever their values.
        if (kind == 'i') {
            if (itemsize <= static_cast<long>(sizeof(T))) return Verdict::keep;
            return itemsize == 8 ? Verdict::scan_i64 : Verdict::refuse;
        }
        if (kind == 'u') {
            if (itemsize < static_cast<long>(sizeof(T))) return Verdict::keep;
            if (itemsize == 4) return Verdict::scan_u32;
            return itemsize == 8 ? Verdict::scan_u64 : Verdict::refuse;
        }
        return Verdict::refuse;
    }
}

template <class T>
const char* dtype_name() {
    if constexpr (std::is_same_v<T, double>) return "float64";
    if constexpr (std::is_same_v<T, std::int64_t>) return "int64";
    if constexpr (std::is_same_v<T, std::int32_t>) return "int32";
}

template <class T>
nb::object converted(nb::handle src, bool exact_form) {
    nb::module_ np = nb::module_::import_("numpy");
    const int is_array = PyObject_IsInstance(src.ptr(), np.attr("ndarray").ptr());
    if (is_array < 0) throw nb::python_error();
    // Another kind of array is taken only when it already has the form and merely sits at an
    // address its elements cannot be read from.
    if (is_array == 0 && !exact_form) return {};
    // The values a conversion would read: a masked array's raw buffer (masked slots included),
    // any other subclass as a plain array.
    nb::object array = np.attr("asarray")(src);
    if (nb::cast<long>(array.attr("ndim")) != 1) return {};
    nb::object dtype = array.attr("dtype");
    const nb::str kind_text(dtype.attr("kind"));
    const char kind = kind_text.c_str()[0];
    const long itemsize = nb::cast<long>(dtype.attr("itemsize"));
    if (nb::cast<long long>(array.attr("size")) == 0) {
        // Nothing to lose: any empty numeric array is an empty array of T.
        if (kind == 0 || std::strchr("biufc", kind) == nullptr) return {};
        return np.attr("empty")(0, dtype_name<T>());
    }
    const Verdict verdict = verdict_for<T>(kind, itemsize);
    if (verdict == Verdict::refuse) return {};
    if (verdict != Verdict::keep) {
        // Read the values in native byte order from an aligned, contiguous buffer (a copy only
        // when the array is not already so).
        nb::object native =
            np.attr("require")(array, dtype.attr("newbyteorder")("="), nb::make_tuple("C", "A"));
        const BufferView buffer(native);
        bool survives = false;
        switch (verdict) {
            case Verdict::scan_i64:
                survives = every_value_survives<T, std::int64_t>(buffer);
                break;
            case Verdict::scan_u32:
                survives = every_value_survives<T, std::uint32_t>(buffer);
                break;
            case Verdict::scan_u64:
                survives = every_value_survives<T, std::uint64_t>(buffer);
                break;
            default:
                break;
        }
        if (!survives) return {};
        array = native;
    }
    // astype always writes a new buffer: aligned, contiguous and in native byte order.
    return array.attr("astype")(dtype_name<T>(), "C");
}

}  // namespace

template <class T>
nb::object conversion_of(nb::handle src, bool exact_form, bool& out_of_memory) noexcept {
    try {
        return converted<T>(src, exact_form);
    } catch (const std::bad_alloc&) {
        out_of_memory = true;
    } catch (const nb::python_error& e) {
        // NumPy's own allocation failure is a subclass of MemoryError.
        out_of_memory = e.matches(PyExc_MemoryError);
    } catch (...) {  // an object that looks like an array but is not one: no conversion
    }
    return {};
}

template <class T>
const char* array_rule() noexcept {
    if constexpr (std::is_floating_point_v<T>) {
        return "a one-dimensional array of float64 (integers and narrower floats are converted "
               "when every value stays the same)";
    } else if constexpr (std::is_same_v<T, std::int64_t>) {
        return "a one-dimensional array of int64 (other integer arrays are converted when every "
               "value fits)";
    } else {
        return "a one-dimensional array of int32 (other integer arrays are converted when every "
               "value fits; floats never are)";
    }
}

template <class T>
std::string refusal_of(nb::handle src) noexcept {
    try {
        nb::module_ np = nb::module_::import_("numpy");
        if (PyObject_IsInstance(src.ptr(), np.attr("ndarray").ptr()) != 1) {
            if (src.is_none()) return "None";
            return std::string("an object of type ") + nb::type_name(src.type()).c_str();
        }
        const long ndim = nb::cast<long>(src.attr("ndim"));
        const nb::str dtype_text(src.attr("dtype").attr("name"));
        const std::string dtype = dtype_text.c_str();
        if (ndim != 1) return "a " + std::to_string(ndim) + "-dimensional " + dtype + " array";
        const nb::str kind_text(src.attr("dtype").attr("kind"));
        const char kind = kind_text.c_str()[0];
        if (kind == 'i' || kind == 'u') {
            return (kind == 'i' ? "an " : "a ") + dtype + " array with values outside " +
                   dtype_name<T>();
        }
        return "a " + dtype + " array";
    } catch (...) {
        return "an argument that is not such an array";
    }
}

template const char* array_rule<std::int32_t>() noexcept;
template const char* array_rule<std::int64_t>() noexcept;
template const char* array_rule<double>() noexcept;
template std::string refusal_of<std::int32_t>(nb::handle) noexcept;
template std::string refusal_of<std::int64_t>(nb::handle) noexcept;
template std::string refusal_of<double>(nb::handle) noexcept;

template nb::object conversion_of<std::int32_t>(nb::handle, bool, bool&) noexcept;
template nb::object conversion_of<std::int64_t>(nb::handle, bool, bool&) noexcept;
template nb::object conversion_of<double>(nb::handle, bool, bool&) noexcept;

}  // namespace kestrun::py
