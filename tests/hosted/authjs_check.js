// Runs the sign-in service's own client library (npm @supabase/auth-js) against the hosted
// service's stand-in: refreshSession, verifyOtp({type: 'magiclink', token_hash}) and
// signOut({scope: 'local'}), so that the stand-in's request log holds that library's requests
// beside the node's. Prints one JSON line: each step's error message, or null. The tokens come
// in a file (never on the command line): {"origin", "key", "refresh", "tokenHash"}.
//
//   NODE_PATH=<node_modules> node authjs_check.js <file>
const fs = require('fs');
const { GoTrueClient } = require('@supabase/auth-js');

async function main() {
  const given = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
  const { origin, key, refresh: refreshToken, tokenHash } = given;
  const memory = new Map();
  const client = new GoTrueClient({
    url: origin + '/auth/v1',
    headers: { apikey: key },
    autoRefreshToken: false,
    persistSession: true,
    detectSessionInUrl: false,
    storage: {
      getItem: (name) => (memory.has(name) ? memory.get(name) : null),
      setItem: (name, value) => memory.set(name, value),
      removeItem: (name) => memory.delete(name),
    },
  });
  const steps = {};
  const refreshed = await client.refreshSession({ refresh_token: refreshToken });
  steps.refresh = refreshed.error ? refreshed.error.message : null;
  const verified = await client.verifyOtp({ type: 'magiclink', token_hash: tokenHash });
  steps.verify = verified.error ? verified.error.message : null;
  const signedOut = await client.signOut({ scope: 'local' });
  steps.signOut = signedOut.error ? signedOut.error.message : null;
  console.log(JSON.stringify(steps));
}

main().then(() => process.exit(0), (error) => {
  console.log(JSON.stringify({ thrown: String(error) }));
  process.exit(1);
});
