// Checks every reply the end-to-end tests received from the agent against the local API description:
//   node validate-replies.mjs <openapi.yaml> <reply log (JSON lines)>
// A reply must belong to a described operation and status and match its media type and schema; a request
// no operation describes must have been answered 404 with an empty body; and every described operation
// must have been answered 200 at least once, so the description cannot hold routes nobody tried.
import { readFileSync } from 'node:fs';
import Ajv2020 from 'ajv/dist/2020.js';
import { parse } from 'yaml';

const [descriptionPath, logPath] = process.argv.slice(2);
if (!descriptionPath || !logPath) {
  console.error('usage: node validate-replies.mjs <openapi.yaml> <reply log>');
  process.exit(2);
}

const description = parse(readFileSync(descriptionPath, 'utf8'));
const methods = ['get', 'put', 'post', 'delete', 'options', 'head', 'patch', 'trace'];

// Local references point into the description; ajv knows the schemas under one id of their own.
function rebased(value) {
  if (Array.isArray(value)) return value.map(rebased);
  if (value === null || typeof value !== 'object') return value;
  const copy = {};
  for (const [key, item] of Object.entries(value)) {
    copy[key] = key === '$ref' && typeof item === 'string' && item.startsWith('#/components/schemas/')
      ? `components#/$defs/${item.slice('#/components/schemas/'.length)}`
      : rebased(item);
  }
  return copy;
}

function resolve(object) {
  let current = object;
  while (current && current.$ref) {
    const pointer = current.$ref.replace(/^#\//, '').split('/').map((part) => part.replace(/~1/g, '/').replace(/~0/g, '~'));
    current = pointer.reduce((node, part) => node[part], description);
  }
  return current;
}

const ajv = new Ajv2020({ allErrors: true, strict: true, allowUnionTypes: true });
ajv.addKeyword('example');
ajv.addSchema({ $id: 'components', $defs: rebased(description.components?.schemas ?? {}) });

const operations = [];
for (const [template, item] of Object.entries(description.paths)) {
  const pattern = new RegExp('^' + template.split('/').map((segment) =>
    /^\{.+\}$/.test(segment) ? '[^/]+' : segment.replace(/[.*+?^$()|[\]\\]/g, '\\$&')).join('/') + '$');
  for (const method of methods) {
    if (item[method]) operations.push({ template, method: method.toUpperCase(), pattern, operation: item[method], seen: false });
  }
}

// The agent drops empty segments: /api//get_result/ is /api/get_result.
function normalisedPath(target) {
  const path = target.split('?')[0];
  return '/' + path.split('/').filter((segment) => segment !== '').join('/');
}

const validators = new Map();
function validatorFor(key, schema) {
  if (!validators.has(key)) validators.set(key, ajv.compile(rebased(schema)));
  return validators.get(key);
}

function check(entry) {
  // Status 0: the connection ended before a reply arrived (a test killed the agent); nothing to check.
  if (entry.status === 0) return null;
  const body = Buffer.from(entry.body, 'base64');
  const path = normalisedPath(entry.target);
  const found = operations.find((candidate) => candidate.method === entry.method && candidate.pattern.test(path));
  if (!found) {
    if (entry.status === 404 && body.length === 0) return null;
    return `no described operation, yet answered ${entry.status} with ${body.length} bytes`;
  }
  const responses = found.operation.responses ?? {};
  const statusText = String(entry.status);
  const responseKey = [statusText, `${statusText[0]}XX`, 'default'].find((key) => key in responses);
  if (!responseKey) return `status ${entry.status} is not described for ${found.method} ${found.template}`;
  if (entry.status === 200) found.seen = true;
  const response = resolve(responses[responseKey]);
  if (!response.content) {
    return body.length === 0 ? null : `described without a body, yet ${body.length} bytes came`;
  }
  const mediaType = (entry.contentType || '').split(';')[0].trim().toLowerCase();
  const media = response.content[mediaType];
  if (!media) return `content type "${entry.contentType}" is not one of ${Object.keys(response.content).join(', ')}`;
  const schema = media.schema ?? {};
  // Bytes that are not JSON (a picture or a file) are described by their media type only.
  if (schema.contentMediaType) return null;
  let value;
  try {
    value = JSON.parse(body.toString('utf8'));
  } catch (error) {
    return `body is not JSON: ${error.message}`;
  }
  const validate = validatorFor(`${found.method} ${found.template} ${responseKey} ${mediaType}`, schema);
  if (validate(value)) return null;
  return `body ${body.toString('utf8').slice(0, 300)} does not match: ` +
    validate.errors.map((error) => `${error.instancePath || '/'} ${error.message}`).join('; ');
}

const lines = readFileSync(logPath, 'utf8').split('\n').filter((line) => line.trim() !== '');
let failures = 0;
for (const line of lines) {
  const entry = JSON.parse(line);
  const problem = check(entry);
  if (problem) {
    failures += 1;
    console.error(`FAIL ${entry.method} ${entry.target} (${entry.test}): ${problem}`);
  }
}
for (const candidate of operations.filter((item) => !item.seen)) {
  failures += 1;
  console.error(`FAIL ${candidate.method} ${candidate.template}: described, but no test received a 200 reply from it`);
}
console.log(`${lines.length} replies checked against ${operations.length} operations: ` +
  (failures === 0 ? 'all match' : `${failures} problems`));
process.exit(failures === 0 ? 0 : 1);
