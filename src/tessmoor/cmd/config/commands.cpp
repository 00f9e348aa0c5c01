/*
 * Reads, changes and shows the stored tessmoor config and switches the current profile. Setting a
 * value and choosing a profile both go through Set with the machine, while unset takes the config
 * from ReadConfig, drops one key and writes the rest back. The get and view commands only read.
 * Handlers pass failed and usage the stream to report on, and that stream differs between
 * commands, so a script cannot expect every message on standard error.
 */
#include "tessmoor/cmd/config/commands.h"

#include <iostream>

#include "tessmoor/cmd/config/exits.h"
#include "tessmoor/cmd/config/settings.h"
#include "tessmoor/constants/constants.h"

namespace tessmoor::cmd::config {

using lib::cli::Command;
using lib::cli::CommandInfo;
using lib::cli::Exit;
using lib::cli::exitWith;
using Args = std::vector<std::string>;

namespace {

// Carries its own line break, as configView puts nothing between entries. A vm-driver set to kvm
// shows as "- vm-driver: kvm".
constexpr std::string_view defaultViewFormat = "- {{.ConfigKey}}: {{.ConfigValue}}\n";

Exit getCmd(Command&, const Args& args) {
    if (args.size() != 1) {
        return usage(std::cerr, "usage: tessmoor config get PROPERTY_NAME");
    }
    auto value = tessmoor::config::Get(args[0]);
    if (!value) {
        return failed(value.error(), std::cout);
    }
    // An empty value prints nothing, not even a blank line, and still counts as success.
    if (!value->empty()) {
        std::cout << *value << "\n";
    }
    return {};
}

Exit setCmd(const Machine& machine, const Args& args) {
    if (args.size() != 2) {
        return usage(std::cerr, "usage: tessmoor config set PROPERTY_NAME PROPERTY_VALUE");
    }
    // Success is silent, unlike profileCmd, which confirms the change.
    if (auto st = Set(args[0], args[1], machine); !st) {
        return failed(st.error(), std::cerr);
    }
    return {};
}

Exit unsetCmd(Command&, const Args& args) {
    if (args.size() != 1) {
        return usage(std::cout, "usage: tessmoor config unset PROPERTY_NAME");
    }
    if (auto st = unset(args[0]); !st) {
        return failed(st.error(), std::cout);
    }
    return {};
}

Exit profileCmd(const Machine& machine, const Args& args) {
    if (args.size() != 1) {
        return usage(std::cerr, "usage: tessmoor profile TESSMOOR_PROFILE_NAME");
    }
    // "default" goes back to the VM the machine-name look-up falls back to.
    const std::string name = args[0] == "default" ? std::string(constants::DefaultMachineName) : args[0];
    // The profile is an ordinary setting under the name "profile". For the operand "default" the
    // value stored, and named in the message below, is DefaultMachineName and not the word the
    // user typed.
    if (auto st = Set("profile", name, machine); !st) {
        return failed(st.error(), std::cout);
    }
    std::cout << "tessmoor profile was successfully set to " << name << "\n";
    return {};
}

std::unique_ptr<Command> makeViewCommand() {
    // Shared with the handler, which reads the text at run time, after this function's locals are
    // gone.
    auto format = std::make_shared<std::string>();
    auto view = std::make_unique<Command>(CommandInfo{
        .use = "view",
        .shortHelp = "Display values currently set in the tessmoor config file",
        .longHelp = "Display values currently set in the tessmoor config file.",
        .run =
            [format](Command&, const Args&) {
                // A failed end may carry an error, as after an unreadable config, or just a
                // status, as after a failed template. The error's text is printed here and the
                // exit is rebuilt from the code alone, so the error object is not passed on to the
                // caller.
                if (Exit end = configView(*format); !end) {
                    if (end.error) {
                        std::cerr << end.error->message() << "\n";
                    }
                    return exitWith(end.code);
                }
                return Exit{};
            },
    });
    view->flags().addString(*format, "format", 0, defaultViewFormat,
                            "Go template format string for the config view output.  The format for Go "
                            "templates can be found here: https://golang.org/pkg/text/template/\nFor the "
                            "list of accessible variables for the template, see the struct values here: "
                            "ConfigViewTemplate (fields ConfigKey and ConfigValue)");
    return view;
}

} // namespace

// Only the names of the rows are used, so the table can be built with unavailableMachine() and the
// help text needs no real one. The break goes before each row but the first: rows a and b give " *
// a", a break and " * b", with none at the end.
std::string configurableFields() {
    std::string out;
    for (const auto& row : settings(unavailableMachine())) {
        out += (out.empty() ? "" : "\n") + std::string(" * ") + row.name;
    }
    return out;
}

lib::errors::Status unset(std::string_view name) {
    auto m = tessmoor::config::ReadConfig();
    if (!m) {
        return std::unexpected(m.error());
    }
    // Erasing a key that is not there changes nothing, so unsetting a name twice succeeds as long
    // as the config can be read and written. The other keys go back as they were read.
    m->erase(std::string(name));
    return WriteConfig(*m);
}

Exit configView(std::string_view format) {
    auto m = tessmoor::config::ReadConfig();
    if (!m) {
        return lib::cli::failure(m.error());
    }
    // Entries are written as they are rendered, so those ahead of one that fails have already gone
    // to the output when status 1 is returned. Values pass through valueText first because the
    // template is given text for each field.
    for (const auto& [key, value] : m->items()) {
        auto out = renderOrLog("view", format,
                               {{"ConfigKey", key}, {"ConfigValue", tessmoor::config::valueText(value)}});
        if (!out) {
            return exitWith(1);
        }
        std::cout << *out;
    }
    std::cout << std::flush;
    return {};
}

// The field list is put into the help text while the command is being built, so a row added to the
// settings table appears there without a change here.
std::unique_ptr<Command> makeConfigCommand(const Machine& machine) {
    auto config = std::make_unique<Command>(CommandInfo{
        .use = "config SUBCOMMAND [flags]",
        .shortHelp = "Modify tessmoor config",
        .longHelp = "config modifies tessmoor config files using subcommands like \"tessmoor config set "
                    "vm-driver kvm\" \nConfigurable fields: \n\n" +
                    configurableFields(),
        .run = printHelp,
    });
    config->addCommand(makeViewCommand());
    config->addCommand(std::make_unique<Command>(CommandInfo{
        .use = "get PROPERTY_NAME",
        .shortHelp = "Gets the value of PROPERTY_NAME from the tessmoor config file",
        .longHelp =
            "Returns the value of PROPERTY_NAME from the tessmoor config file.  Can be overwritten at "
            "runtime by flags or environmental variables.",
        .run = getCmd,
    }));
    // The handler keeps its own copy of MACHINE, since it runs after the reference passed to this
    // function may have gone.
    config->addCommand(std::make_unique<Command>(CommandInfo{
        .use = "set PROPERTY_NAME PROPERTY_VALUE",
        .shortHelp = "Sets an individual value in a tessmoor config file",
        .longHelp =
            "Sets the PROPERTY_NAME config value to PROPERTY_VALUE\n\tThese values can be overwritten by "
            "flags or environment variables at runtime.",
        .run = [machine](Command&, const Args& args) { return setCmd(machine, args); },
    }));
    config->addCommand(std::make_unique<Command>(CommandInfo{
        .use = "unset PROPERTY_NAME",
        .shortHelp = "unsets an individual value in a tessmoor config file",
        .longHelp = "unsets PROPERTY_NAME from the tessmoor config file.  Can be overwritten by flags or "
                    "environmental variables",
        .run = unsetCmd,
    }));
    return config;
}

std::unique_ptr<Command> makeProfileCommand(const Machine& machine) {
    // The word "default" that the help promises has no handling here; profileCmd translates it
    // when the command runs.
    return std::make_unique<Command>(CommandInfo{
        .use = "profile TESSMOOR_PROFILE_NAME.  You can return to the default tessmoor profile by running "
               "`tessmoor profile default`",
        .shortHelp = "Profile sets the current tessmoor profile",
        .longHelp =
            "profile sets the current tessmoor profile.  This is used to run and manage multiple tessmoor "
            "instance.  You can return to the default tessmoor profile by running `tessmoor profile "
            "default`",
        .run = [machine](Command&, const Args& args) { return profileCmd(machine, args); },
    });
}

} // namespace tessmoor::cmd::config
