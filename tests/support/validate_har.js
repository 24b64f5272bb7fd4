// node validate_har.js FILE: exits 0 when Debian's har-validator accepts FILE as a HAR 1.2
// document, else prints the schema's complaints and exits 1.
'use strict';
const fs = require('fs');
const path = process.argv[2];
let validator;
try {
  validator = require('har-validator');
} catch (e) {
  validator = require('/usr/share/nodejs/har-validator');
}
let doc;
try {
  doc = JSON.parse(fs.readFileSync(path, 'utf8'));
} catch (e) {
  console.log('not JSON: ' + e.message);
  process.exit(1);
}
validator.har(doc).then(
  () => process.exit(0),
  (e) => {
    console.log(JSON.stringify(e.errors || e.message));
    process.exit(1);
  });
