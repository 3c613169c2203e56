// Prints the voice-channel token that the published token package builds for
// fixed inputs, so the server's own builder can be pinned against it:
//   node print-token.js APP_ID CERTIFICATE CHANNEL UID ROLE TOKEN_EXPIRE PRIVILEGE_EXPIRE ISSUE_TS SALT
// The package draws the issue time from the clock and the salt at random;
// both are fixed here so the printed value is repeatable.
const { RtcTokenBuilder } = require('agora-token')

const [appId, cert, channel, uid, role, tokenExpire, privilegeExpire, issueTs, salt] = process.argv.slice(2)
if (salt === undefined) {
  console.error('usage: node print-token.js APP_ID CERTIFICATE CHANNEL UID ROLE TOKEN_EXPIRE PRIVILEGE_EXPIRE ISSUE_TS SALT')
  process.exit(2)
}
Date.prototype.getTime = () => Number(issueTs) * 1000
// floor(random * 99999999) + 1 == salt
Math.random = () => (Number(salt) - 0.5) / 99999999
console.log(
  RtcTokenBuilder.buildTokenWithUid(appId, cert, channel, Number(uid), Number(role), Number(tokenExpire), Number(privilegeExpire))
)
