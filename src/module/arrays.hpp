// Array parameter forms and the zero-copy hand-over of result vectors.
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include <cstdint>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace kestrun::py {

namespace nb = nanobind;

// Read-only, one-dimensional, C-contiguous CPU arrays. The const element type is what lets
// nanobind accept read-only NumPy arrays; an argument already in this form is read in place.
template <class T>
using ArrayIn = nb::ndarray<const T, nb::ndim<1>, nb::c_contig, nb::device::cpu>;

// A parameter of that form whose implicit conversion is limited to conversions that keep every
// value: an array of another dtype is converted only when every element comes back unchanged
// (never floats into integers, never complex or long double); an empty array of any numeric dtype
// converts. Anything else is a failed conversion (TypeError) instead of silently
// wrapped or truncated identifiers. An array of the right dtype that cannot be read in place
// (misaligned, byte-swapped, strided) is read through an aligned copy with the same values.
//
// A copy that fails for want of memory is not a type mismatch: the argument is then taken, marked,
// and as_span raises MemoryError before the entry runs (a converter can only accept or refuse).
// A refused argument is taken and marked the same way, with what it was, so that the entry's
// first step (check_forms) raises a TypeError that names the parameter and its rule; nanobind's
// own message names neither.
template <class T>
struct CheckedArray : ArrayIn<T> {
    using Base = ArrayIn<T>;
    CheckedArray() = default;
    explicit CheckedArray(Base&& array) : Base(std::move(array)) {}
    bool out_of_memory = false;
    std::string refused;  // empty, or what the argument was ("a 2-dimensional float64 array")
};

using I32Array = CheckedArray<std::int32_t>;
using I64Array = CheckedArray<std::int64_t>;
using F64Array = CheckedArray<double>;

// A new aligned, C-contiguous, native-order NumPy array of T holding exactly the values of src
// (a masked array's raw buffer, masked slots included), or an invalid object when src is not a
// NumPy array or the conversion would change a value. exact_form says that src already has the
// declared form and is copied only for its address; other objects are then taken too. Never
// raises: a copy that ran out of memory sets out_of_memory and returns an invalid object.
template <class T>
nb::object conversion_of(nb::handle src, bool exact_form, bool& out_of_memory) noexcept;

// What src is, for the TypeError of a refused argument: "a list", "a 2-dimensional int32 array",
// "a float64 array", "an int64 array with values outside int32". Never raises.
template <class T>
std::string refusal_of(nb::handle src) noexcept;

// The rule an array parameter of element type T keeps, for the same message.
template <class T>
const char* array_rule() noexcept;

// The TypeError of a refused argument `name`.
template <class T>
[[noreturn]] void refuse(const char* name, const CheckedArray<T>& a) {
    throw nb::type_error(
        (std::string(name) + " must be " + array_rule<T>() + "; got " + a.refused).c_str());
}

// Raises TypeError naming the first refused argument, in the order given (the parameter order):
// check_forms("a", a, "b", b). Every entry calls it first, before any check of its own.
inline void check_forms() {}

template <class T, class... Rest>
void check_forms(const char* name, const CheckedArray<T>& a, const Rest&... rest) {
    if (!a.refused.empty()) refuse(name, a);
    check_forms(rest...);
}

template <class T>
bool is_aligned(const T* p) noexcept {
    return reinterpret_cast<std::uintptr_t>(p) % alignof(T) == 0;
}

// nanobind's data() already includes the byte offset; the buffer is contiguous, so no strides.
template <class T>
std::span<const T> as_span(const ArrayIn<T>& a) {
    return {a.data(), static_cast<std::size_t>(a.shape(0))};
}

// Every entry reads its array arguments through this, so an argument whose conversion ran out of
// memory ends the call with MemoryError.
template <class T>
std::span<const T> as_span(const CheckedArray<T>& a) {
    if (a.out_of_memory) throw std::bad_alloc();
    if (!a.refused.empty()) refuse("an array argument", a);
    return as_span(static_cast<const ArrayIn<T>&>(a));
}

template <class T>
using NumpyArray = nb::ndarray<nb::numpy, T>;  // one dimension, set by the shape below

// Moves the vector into a capsule-owned heap object and exposes its buffer to NumPy: no element
// is copied, and the capsule frees the vector when NumPy drops the array.
template <class T, class Allocator>
NumpyArray<T> to_numpy_array(std::vector<T, Allocator>&& values) {
    using Vector = std::vector<T, Allocator>;
    auto heap = std::make_unique<Vector>(std::move(values));
    T* data = heap->data();
    const std::size_t size = heap->size();
    nb::capsule owner(heap.get(), [](void* p) noexcept { delete static_cast<Vector*>(p); });
    heap.release();
    return NumpyArray<T>(data, {size}, owner);
}

}  // namespace kestrun::py

namespace nanobind::detail {

template <class T>
struct type_caster<kestrun::py::CheckedArray<T>> {
    using Inner = make_caster<typename kestrun::py::CheckedArray<T>::Base>;
    NB_TYPE_CASTER(kestrun::py::CheckedArray<T>, Inner::Name)

    bool from_python(handle src, uint32_t flags, cleanup_list* cleanup) noexcept {
        constexpr uint32_t convert = static_cast<uint32_t>(cast_flags::convert);
        // In place when the array already has the form and its elements can be read where they
        // are: a misaligned buffer read through a typed pointer is undefined behaviour.
        Inner inner;
        const bool exact_form = inner.from_python(src, flags & ~convert, cleanup);
        if (exact_form && kestrun::py::is_aligned(inner.value.data())) {
            value = Value(std::move(inner.value));
            return true;
        }
        if (!(flags & convert)) return false;
        bool out_of_memory = false;
        object copy = kestrun::py::conversion_of<T>(src, exact_form, out_of_memory);
        if (out_of_memory) {
            value.out_of_memory = true;
            return true;
        }
        if (!copy.is_valid()) {
            value.refused = kestrun::py::refusal_of<T>(src);
            return true;
        }
        // The copy has the form; the array view keeps it alive for the call.
        Inner converted;
        if (!converted.from_python(copy, flags & ~convert, cleanup)) return false;
        value = Value(std::move(converted.value));
        return true;
    }
};

}  // namespace nanobind::detail
