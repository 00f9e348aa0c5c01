// User pools: how a server turns the user named by an attach into a user record. OsUsers, the default
// pool, knows users and groups by number only: every id yields a nameless record, the same one each time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace ninep {

class Group;

class User {
public:
    virtual ~User() = default;
    virtual std::vector<std::shared_ptr<Group>> Groups() const = 0;
    virtual int64_t Id() const = 0;
    virtual bool IsMember(const Group& group) const = 0;
    virtual std::string Name() const = 0;
};

class Group {
public:
    virtual ~Group() = default;
    virtual int64_t Id() const = 0;
    virtual std::vector<std::shared_ptr<User>> Members() const = 0;
    virtual std::string Name() const = 0;
};

// A missing record is null.
class Users {
public:
    virtual ~Users() = default;
    virtual std::shared_ptr<Group> Gid2Group(int64_t id) = 0;
    virtual std::shared_ptr<Group> Gname2Group(const std::string& name) = 0;
    virtual std::shared_ptr<User> Uid2User(int64_t id) = 0;
    virtual std::shared_ptr<User> Uname2User(const std::string& name) = 0;
};

// The process's pool, built on first use; its records live as long as the process.
Users& OsUsers();

} // namespace ninep
