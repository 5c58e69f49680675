// The C++ tests' own small harness: TEST_CASE, CHECK and the throw checks the core's tests use,
// with nothing to install. A failed check prints its file, line, expression and the values
// captured around it, and the test goes on; the run's exit status says whether any failed.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace check {

struct Registry {
    struct Case {
        const char* name;
        void (*body)();
    };
    std::vector<Case> cases;
    std::vector<std::string> context;  // what CAPTURE holds while a check runs
    std::size_t checks = 0;
    std::size_t failures = 0;

    static Registry& get() {
        static Registry registry;
        return registry;
    }
};

struct Add {
    Add(const char* name, void (*body)()) { Registry::get().cases.push_back({name, body}); }
};

inline void report(bool passed, const char* file, int line, const std::string& what) {
    Registry& r = Registry::get();
    ++r.checks;
    if (passed) return;
    ++r.failures;
    std::cerr << file << ":" << line << ": check failed: " << what << "\n";
    for (const std::string& c : r.context) std::cerr << "  with " << c << "\n";
}

// Adds "name := value" to the context of the checks that follow, for the rest of the scope.
class Capture {
public:
    template <class T>
    Capture(const char* name, const T& value) {
        std::ostringstream text;
        text << name << " := " << value;
        Registry::get().context.push_back(text.str());
    }
    ~Capture() { Registry::get().context.pop_back(); }
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;
};

// 0 when every check passed, 1 otherwise.
inline int run_all() {
    Registry& r = Registry::get();
    std::size_t failed_cases = 0;
    for (const Registry::Case& c : r.cases) {
        const std::size_t before = r.failures;
        try {
            c.body();
        } catch (const std::exception& e) {
            ++r.failures;
            std::cerr << "test case \"" << c.name << "\" threw: " << e.what() << "\n";
        }
        if (r.failures != before) {
            ++failed_cases;
            std::cerr << "  in test case \"" << c.name << "\"\n";
        }
    }
    std::cout << "test cases: " << r.cases.size() << " | " << r.cases.size() - failed_cases
              << " passed | " << failed_cases << " failed\n"
              << "checks: " << r.checks << " | " << r.checks - r.failures << " passed | "
              << r.failures << " failed\n";
    return r.failures == 0 ? 0 : 1;
}

}  // namespace check

#define CHECK_JOIN2(a, b) a##b
#define CHECK_JOIN(a, b) CHECK_JOIN2(a, b)

#define TEST_CASE(name)                                                                           \
    static void CHECK_JOIN(check_case_, __LINE__)();                                              \
    static const check::Add CHECK_JOIN(check_add_, __LINE__)(name,                                \
                                                             &CHECK_JOIN(check_case_, __LINE__)); \
    static void CHECK_JOIN(check_case_, __LINE__)()

#define CHECK(...) check::report(static_cast<bool>(__VA_ARGS__), __FILE__, __LINE__, #__VA_ARGS__)
#define CHECK_FALSE(...) \
    check::report(!static_cast<bool>(__VA_ARGS__), __FILE__, __LINE__, "not " #__VA_ARGS__)

#define CAPTURE(x) const check::Capture CHECK_JOIN(check_capture_, __LINE__)(#x, x)

#define CHECK_THROWS_AS(expr, type)                                             \
    do {                                                                        \
        bool check_threw = false;                                               \
        try {                                                                   \
            (void)(expr);                                                       \
        } catch (const type&) {                                                 \
            check_threw = true;                                                 \
        } catch (...) {                                                         \
        }                                                                       \
        check::report(check_threw, __FILE__, __LINE__, #expr " throws " #type); \
    } while (false)

#define CHECK_THROWS_WITH_AS(expr, message, type)                                       \
    do {                                                                                \
        bool check_threw = false;                                                       \
        try {                                                                           \
            (void)(expr);                                                               \
        } catch (const type& e) {                                                       \
            check_threw = std::string(e.what()) == std::string(message);                \
        } catch (...) {                                                                 \
        }                                                                               \
        check::report(check_threw, __FILE__, __LINE__,                                  \
                      #expr " throws " #type " with \"" + std::string(message) + "\""); \
    } while (false)

#define CHECK_NOTHROW(expr)                                                       \
    do {                                                                          \
        bool check_threw = false;                                                 \
        try {                                                                     \
            (void)(expr);                                                         \
        } catch (...) {                                                           \
            check_threw = true;                                                   \
        }                                                                         \
        check::report(!check_threw, __FILE__, __LINE__, #expr " throws nothing"); \
    } while (false)
