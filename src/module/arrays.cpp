#include "module/arrays.hpp"

#include <limits>

namespace kestrun::py {

namespace {

// kind and itemsize of a NumPy dtype; false when src has none.
bool numpy_kind(nb::handle src, char& kind, long& itemsize) {
    if (!nb::hasattr(src, "dtype")) return false;
    nb::object dtype = src.attr("dtype");
    if (!nb::hasattr(dtype, "kind") || !nb::hasattr(dtype, "itemsize")) return false;
    const nb::str k(dtype.attr("kind"));
    const char* text = k.c_str();
    if (text[0] == 0 || text[1] != 0) return false;
    kind = text[0];
    itemsize = nb::cast<long>(dtype.attr("itemsize"));
    return true;
}

// Whether every element of the integer array src lies in [lo, hi]; the empty array does.
bool integers_within(nb::handle src, long long lo, long long hi) {
    if (nb::cast<long long>(src.attr("size")) == 0) return true;
    nb::object min = src.attr("min")();
    nb::object max = src.attr("max")();
    // Python ints compare exactly whatever the source width (uint64 included).
    const int above = PyObject_RichCompareBool(min.ptr(), nb::int_(lo).ptr(), Py_GE);
    if (above < 0) throw nb::python_error();
    const int below = PyObject_RichCompareBool(max.ptr(), nb::int_(hi).ptr(), Py_LE);
    if (below < 0) throw nb::python_error();
    return above == 1 && below == 1;
}

template <class T>
bool keeps_values(nb::handle src) {
    char kind = 0;
    long itemsize = 0;
    if (!numpy_kind(src, kind, itemsize)) return false;
    if constexpr (std::is_floating_point_v<T>) {
        // Booleans, floats no wider than a double, and integers a double holds exactly; never
        // complex or long double.
        constexpr long long kExactInDouble = 1LL << 53;
        if (kind == 'b' || (kind == 'f' && itemsize <= 8)) return true;
        if (kind != 'i' && kind != 'u') return false;
        return itemsize <= 4 || integers_within(src, -kExactInDouble, kExactInDouble);
    } else {
        if (kind == 'b') return true;
        if (kind != 'i' && kind != 'u') return false;
        const bool fits_by_width = kind == 'i' ? itemsize <= static_cast<long>(sizeof(T))
                                               : itemsize < static_cast<long>(sizeof(T));
        return fits_by_width || integers_within(src, std::numeric_limits<T>::min(),
                                                std::numeric_limits<T>::max());
    }
}

}  // namespace

template <class T>
bool conversion_keeps_values(nb::handle src) noexcept {
    try {
        return keeps_values<T>(src);
    } catch (...) {  // an object that looks like an array but is not one: no conversion
        return false;
    }
}

template bool conversion_keeps_values<std::int32_t>(nb::handle) noexcept;
template bool conversion_keeps_values<std::int64_t>(nb::handle) noexcept;
template bool conversion_keeps_values<double>(nb::handle) noexcept;

}  // namespace kestrun::py
