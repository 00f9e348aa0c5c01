# Settings of the installation: each is a build default (a cache variable of the same name) that the
# environment variable of the same name overrides at run time. Later rows are added here and in the
# README's table.
set(PELORN_INSTALLATION_SETTINGS
    PELORNCTL_DOMAIN "pelorn.io" "the maker's base domain, also shown in the short help of login"
    PELORNCTL_APP_DOMAIN "pelorn.app" "the application domain under which project clusters are reached"
    PELORNCTL_AUTH_URL "https://auth.pelorn.io" "base URL of the OAuth2 authorisation server"
    PELORNCTL_ACCOUNT_URL "https://account.pelorn.io" "base URL of the account session service"
    PELORNCTL_DATA_URL "https://data.pelorn.io" "base URL of the data service"
    PELORNCTL_LOCALDEV_URL "https://localdev.pelorn.io" "base URL of the local-development registration service"
    PELORNCTL_LOCALDEV_PAGE_URL "https://pelorn.io/localdev" "the local-development page where a user gets a tunnel sub-domain"
    PELORNCTL_CATALOGUE_URL "https://catalogue.pelorn.io" "base URL of the release catalogue"
    PELORNCTL_CLIENT_ID "3f0b6c1e-8d2a-4f57-9c3e-5a7d1b2e4f60" "OAuth2 client identifier"
    PELORNCTL_CLIENT_SECRET "pelornctl-public-client-01" "OAuth2 client secret"
    PELORNCTL_QUICKSTART_URL "https://github.com/pelorn/quickstart-docker-git" "the template repository"
    PELORNCTL_CODEHOST_URL "https://github.com" "the code-hosting site of the template repository, asked by the network check"
    PELORNCTL_CA_FILE "" "an extra PEM CA bundle trusted besides the system's"
    PELORNCTL_TUNNEL_ADDR "tunnel.pelorn.io:4443" "the tunnel server, host:port (the default of server_addr)"
    PELORNCTL_TUNNEL_DOMAIN "pelorn.live" "the base domain of the fixed tunnels' public host names, shared with local expose"
    PELORNCTL_STORAGE_URL "https://storage.pelorn.io" "the download endpoint of the VM image and the cluster daemons"
    PELORNCTL_PROJECT_ADMIN_PASSWORD "Kv7pQm2xLr9Tz" "default console admin password in the built-in project secret"
    PELORNCTL_PROJECT_AUTH_SECRET_KEY "t4Nw8cYq2LhV6mRz0XbF" "signing key of the platform's authentication service in the built-in project secret"
    PELORNCTL_PROJECT_POSTGRES_PASSWORD "pgR5vT8kW2nQ" "database password in the built-in project secret"
    PELORNCTL_PROJECT_MSG91_KEY "m9Q1" "key of the SMS provider MSG91 in the built-in project secret"
    PELORNCTL_ERROR_REPORT_URL "https://errorreporting.pelorn.io" "scheme and host of the local cluster's opt-in error report"
    PELORNCTL_ERROR_REPORT_PROJECT "pelorn-tessmoor" "project id under which error reports are filed"
    PELORNCTL_ERROR_REPORT_KEY "" "API key of the error-report service, never printed or logged"
    PELORNCTL_UPDATE_URL "https://updates.pelorn.io" "base URL of the tunnel client's update service"
    PELORNCTL_UPDATE_PAGE_URL "https://pelorn.io/download" "the page the console view names when a new version is available"
)

set(rows "")
list(LENGTH PELORN_INSTALLATION_SETTINGS n)
math(EXPR last "${n} - 1")
foreach(i RANGE 0 ${last} 3)
    math(EXPR j "${i} + 1")
    math(EXPR k "${i} + 2")
    list(GET PELORN_INSTALLATION_SETTINGS ${i} name)
    list(GET PELORN_INSTALLATION_SETTINGS ${j} default)
    list(GET PELORN_INSTALLATION_SETTINGS ${k} doc)
    set(${name} "${default}" CACHE STRING "${doc}")
    string(REPLACE "\\" "\\\\" value "${${name}}")
    string(REPLACE "\"" "\\\"" value "${value}")
    string(APPEND rows "    {\"${name}\", \"${value}\"},\n")
endforeach()
file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/generated/constants/installation_defaults.inc CONTENT "${rows}")
