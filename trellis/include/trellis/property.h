// Provisional stand-in until the runtime core's properties land; replaced on merge.
#pragma once

#include <functional>
#include <utility>

namespace trellis {

template <typename T>
class Property {
public:
    Property() = default;
    explicit Property(T value) : value_(std::move(value)) {}

    T get() const { return binding_ ? binding_() : value_; }
    void set(T value) {
        binding_ = nullptr;
        value_ = std::move(value);
    }
    void set_binding(std::function<T()> binding) { binding_ = std::move(binding); }

private:
    T value_{};
    std::function<T()> binding_;
};

} // namespace trellis
