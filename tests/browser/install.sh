#!/usr/bin/env bash
# Installs playwright-core, lighthouse and axe-core (the tests), esbuild and uk-railway-stations
# (the front end's build) into tests/browser/node_modules from the npm registry, exactly as
# package-lock.json pins them. The browser tools drive the chromium already on the machine and
# download no browser of their own. After the first install it runs from npm's cache, or does
# nothing when the pinned versions are already in place.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
installed() {
    node -e "
      const want = require('$here/package.json').dependencies;
      for (const [name, version] of Object.entries(want))
        if (require('$here/node_modules/' + name + '/package.json').version !== version) process.exit(1);
    " 2>/dev/null
}
installed && exit 0
export PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1
cd "$here"
npm ci --prefer-offline --no-audit --no-fund --loglevel=error
