/*
 * Turns a command line into a running client and its exit status. Main parses the arguments,
 * starts the log, loads the configuration and seeds the random generator, and a failure on the way
 * returns before a controller exists. clientOptions then binds the controller's makers to the real
 * model, views and updater, and the environment's adjust hook may replace them before Run.
 */
#include "oskal/client/main.h"

#include <filesystem>
#include <iostream>

#include "constants/installation.h"
#include "oskal/client/model.h"
#include "oskal/client/views/term/view.h"
#include "oskal/client/views/web/view.h"
#include "oskal/log/log.h"
#include "oskal/update/update.h"
#include "oskal/util/util.h"
#include "oskal/version/version.h"

namespace oskal::client {
namespace {

std::ostream& outOf(const MainEnv& env) {
    return env.args.out != nullptr ? *env.args.out : std::cout;
}

// The status an error of the command line or the configuration ends with; its text is printed unless
// the parser printed it already.
int failure(const lib::errors::Error& error, std::ostream& out) {
    // This error carries the exit status itself, for example 2 for the option --v=1.
    if (error.is(ExitRequested)) {
        return error.code();
    }
    out << error.message() << "\n" << std::flush;
    return 1;
}

// On Linux this link names the running executable. A failed read gives an empty path instead of an
// exception.
std::filesystem::path runningProgram() {
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path() : path;
}

} // namespace

// The lambdas capture copies, so they do not depend on env staying alive; the out stream is a
// plain pointer and must outlive the controller.
ControllerOptions clientOptions(const MainEnv& env) {
    ControllerOptions o;
    o.out = env.args.out;
    std::string caFile = pelornctl::constants::caFile();
    o.makeModel = [caFile](const Configuration& config, Controller& ctl) -> Result<std::shared_ptr<Model>> {
        ModelOptions mo;
        mo.extraCaFile = caFile;
        auto model = ClientModel::create(config, ctl, mo);
        if (!model) {
            return std::unexpected(model.error());
        }
        return std::shared_ptr<Model>(*model);
    };
    // The state is the model itself, seen through its State interface and sharing its ownership.
    // The cast throws std::bad_cast for any other Model, so whoever replaces makeModel must
    // replace this and httpProtocols too.
    o.stateOf = [](Model& m) {
        return std::static_pointer_cast<State>(dynamic_cast<ClientModel&>(m).shared_from_this());
    };
    o.httpProtocols = [](Model& m) {
        return std::vector<std::shared_ptr<proto::Http>>{dynamic_cast<ClientModel&>(m).http()};
    };
    auto screen = env.screen;
    o.views.term = [screen](Controller& ctl) -> std::shared_ptr<View> {
        return views::term::TermView::NewTermView(ctl, screen(), {pelornctl::constants::updatePageURL()});
    };
    o.views.termHttp = [](View& term, std::shared_ptr<proto::Http> http) -> std::shared_ptr<View> {
        return dynamic_cast<views::term::TermView&>(term).NewHttpView(std::move(http));
    };
    o.views.web = [](Controller& ctl, const std::string& addr) -> std::shared_ptr<View> {
        return views::web::NewWebView(ctl, addr);
    };
    o.views.webHttp = [](Controller& ctl, View& web,
                         std::shared_ptr<proto::Http> http) -> std::shared_ptr<View> {
        return views::web::NewHttpView(ctl, dynamic_cast<views::web::WebView&>(web), std::move(http));
    };
    o.autoUpdate = [caFile](State& state, const std::string& token, std::stop_token stop) {
        update::AutoUpdateOptions u;
        u.keyPem = update::builtInSigningKey();
        u.appId = update::builtInAppId();
        u.version = version::MajorMinor();
        u.serviceUrl = pelornctl::constants::updateURL();
        u.target = runningProgram();
        u.http.caFile = caFile;
        update::autoUpdate(state, token, u, stop);
    };
    return o;
}

int Main(const std::vector<std::string>& args, const MainEnv& env) {
    std::ostream& out = outOf(env);
    // Drops the program name. The size check keeps begin() + 1 from passing the end of an empty
    // vector; no arguments and a lone program name both give an empty list.
    std::vector<std::string> rest(args.size() > 1 ? args.begin() + 1 : args.end(), args.end());
    auto opts = ParseArgs(rest, env.args);
    if (!opts) {
        return failure(opts.error(), out);
    }
    log::LogTo(opts->logto, opts->loglevel);
    auto config = LoadConfiguration(*opts, env.config);
    if (!config) {
        return failure(config.error(), out);
    }
    auto seed = util::RandomSeed();
    if (!seed) {
        out << "Couldn't securely seed the random number generator!" << std::flush;
        return 1;
    }
    util::Seed(*seed);
    ControllerOptions options = clientOptions(env);
    // Called after the defaults are filled in, so the hook's changes win.
    if (env.adjust) {
        env.adjust(options);
    }
    int status = 0;
    {
        // The inner scope destroys the controller, which joins its tasks, before the log is
        // flushed, so their last lines are included.
        ClientController ctl(std::move(options));
        status = ctl.Run(*config);
    }
    log::Flush();
    return status;
}

} // namespace oskal::client
