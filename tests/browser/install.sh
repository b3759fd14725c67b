#!/usr/bin/env bash
# Installs playwright-core into tests/browser/node_modules from the npm registry. It drives the
# chromium already on the machine and downloads no browser of its own. After the first install
# it runs from npm's cache (or does nothing when the pinned version is already in place).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
want=$(node -p "require('$here/package.json').dependencies['playwright-core']")
have=$(node -p "try { require('$here/node_modules/playwright-core/package.json').version } catch { '' }" 2>/dev/null || true)
[ "$have" = "$want" ] && exit 0
export PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1
cd "$here"
# playwright-core has no dependencies of its own; package.json pins its exact version.
npm install --prefer-offline --no-audit --no-fund --loglevel=error
