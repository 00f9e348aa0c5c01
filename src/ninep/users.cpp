// The numeric user pool: records are made on first request and kept, so an id always yields one record.
#include "ninep/users.h"

#include <map>
#include <mutex>

namespace ninep {

namespace {

// Carries a number and nothing else: the name is empty, the group list is empty, and IsMember is
// false whatever group is asked about.
class osUser final : public User {
public:
    explicit osUser(int64_t uid) : uid_(uid) {}
    std::vector<std::shared_ptr<Group>> Groups() const override { return {}; }
    int64_t Id() const override { return uid_; }
    bool IsMember(const Group&) const override { return false; }
    std::string Name() const override { return ""; }

private:
    int64_t uid_;
};

class osGroup final : public Group {
public:
    explicit osGroup(int64_t gid) : gid_(gid) {}
    int64_t Id() const override { return gid_; }
    std::vector<std::shared_ptr<User>> Members() const override { return {}; }
    std::string Name() const override { return ""; }

private:
    int64_t gid_;
};

// Lookups by name yield null, while lookups by number create what they do not find. Users and
// groups have separate tables, so user 5 and group 5 are unrelated records.
class osUsers final : public Users {
public:
    std::shared_ptr<Group> Gid2Group(int64_t id) override { return lookup(groups_, id); }
    std::shared_ptr<Group> Gname2Group(const std::string&) override { return nullptr; }
    std::shared_ptr<User> Uid2User(int64_t id) override { return lookup(users_, id); }
    std::shared_ptr<User> Uname2User(const std::string&) override { return nullptr; }

private:
    template <class Record>
    std::shared_ptr<Record> lookup(std::map<int64_t, std::shared_ptr<Record>>& table, int64_t id) {
        // Held over both the search and the insertion; otherwise two threads asking for the same
        // new id could end up with different records.
        std::lock_guard lock(mu_);
        // The index operator adds a null entry for an unknown id, and the reference lets the new
        // record be stored in place.
        auto& slot = table[id];
        if (!slot) {
            slot = std::make_shared<Record>(id);
        }
        return slot;
    }

    std::mutex mu_;
    std::map<int64_t, std::shared_ptr<osUser>> users_;
    std::map<int64_t, std::shared_ptr<osGroup>> groups_;
};

} // namespace

Users& OsUsers() {
    // C++ runs the initialization of a local static once, even when several threads make the first
    // call together.
    static osUsers pool;
    return pool;
}

} // namespace ninep
