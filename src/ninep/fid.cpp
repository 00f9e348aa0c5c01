// The state of a server fid, each field read and written under the fid's own lock.
#include "ninep/srv.h"

namespace ninep {

namespace {

// The copy is made before the lock is released, so a shared_ptr read here keeps its object alive
// even if another task replaces the field right after.
template <class T>
T get(std::mutex& mu, const T& field) {
    std::lock_guard lock(mu);
    return field;
}

// Replacing a shared_ptr drops the old one while mu is held, so the destructor of what it owned
// must not call back into the same fid.
template <class T>
void set(std::mutex& mu, T& field, T value) {
    std::lock_guard lock(mu);
    field = std::move(value);
}

} // namespace

bool SrvFid::opened() const {
    return get(mu_, opened_);
}
void SrvFid::setOpened(bool on) {
    set(mu_, opened_, on);
}
uint8_t SrvFid::Omode() const {
    return get(mu_, omode_);
}
void SrvFid::setOmode(uint8_t mode) {
    set(mu_, omode_, mode);
}
uint8_t SrvFid::Type() const {
    return get(mu_, type_);
}
void SrvFid::setType(uint8_t type) {
    set(mu_, type_, type);
}
uint64_t SrvFid::Diroffset() const {
    return get(mu_, diroffset_);
}
void SrvFid::setDiroffset(uint64_t off) {
    set(mu_, diroffset_, off);
}
std::shared_ptr<ninep::User> SrvFid::User() const {
    return get(mu_, user_);
}
void SrvFid::setUser(std::shared_ptr<ninep::User> user) {
    set(mu_, user_, std::move(user));
}
std::shared_ptr<void> SrvFid::Aux() const {
    return get(mu_, aux_);
}
void SrvFid::setAux(std::shared_ptr<void> aux) {
    set(mu_, aux_, std::move(aux));
}

// The read and the addition share one lock; Diroffset followed by setDiroffset would lose an
// addition made in between.
void SrvFid::addDiroffset(uint64_t n) {
    std::lock_guard lock(mu_);
    diroffset_ += n;
}

} // namespace ninep
