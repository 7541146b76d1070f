// HART frames as the transaction log holds them (hex, preambles included), read for people: the
// command number and name, the response code and text, the device status flags, the check byte
// verdict and the decoded fields of the commands the tool uses.
import { fmtNum } from './dom.js';

export const COMMAND_NAMES = {
  0: 'Read unique identifier',
  1: 'Read primary variable',
  2: 'Read loop current and percent of range',
  3: 'Read dynamic variables and loop current',
  12: 'Read message',
  13: 'Read tag, descriptor, date',
  147: 'Read calibration values',
  151: 'Read diagnostics',
};

const RESPONSE_CODES = {
  0: 'Success', 1: 'Undefined', 2: 'Invalid selection', 3: 'Passed parameter too large',
  4: 'Passed parameter too small', 5: 'Too few data bytes', 6: 'Device-specific command error',
  7: 'In write protect mode', 8: 'Update failure', 9: 'Applied process too high',
  10: 'Applied process too low', 11: 'Block not found', 12: 'Block download error',
  13: 'Lock device error', 14: 'Command not implemented', 15: 'Access denied', 16: 'Busy',
  32: 'Command not implemented', 64: 'Command response truncated',
};
export const describeResponse = (code) => RESPONSE_CODES[code] ?? `Unknown (${code})`;

const STATUS_FLAGS = ['PV Out of Limits', 'Non-PV Out of Limits', 'Loop Current Saturated', 'Loop Current Fixed',
  'More Status Available', 'Cold Start', 'Configuration Changed', 'Device Malfunction'];
export const describeStatus = (status) => STATUS_FLAGS.filter((_, bit) => status & (1 << bit)).reverse();

export const UNIT_CODES = {
  1: 'inH2O', 2: 'inHg', 3: 'ftH2O', 4: 'mmH2O', 5: 'mmHg', 6: 'psi', 7: 'bar', 8: 'mbar', 9: 'g/cm\u00b2',
  10: 'kg/cm\u00b2', 11: 'Pa', 12: 'kPa', 13: 'torr', 14: 'atm', 15: 'ft\u00b3/min', 16: 'gal/min', 17: 'L/min',
  18: 'imp gal/min', 19: 'm\u00b3/hr', 20: 'ft/s', 32: '\u00b0C', 33: '\u00b0F', 34: '\u00b0R', 35: 'K', 38: '\u03a9',
  39: '%', 40: 'mA', 41: 'V', 42: 'mV', 53: 'pF', 57: '%', 87: 'm\u00b3', 88: 'ft\u00b3', 89: 'gal', 130: 'pF',
  131: 'pF/m', 153: 'pF', 237: 'none',
};
const unitText = (code) => UNIT_CODES[code] ?? String(code);

// A dynamic variable of the HART data ({ value, unit }) holds a reading once a reply has carried
// it: until then its unit code is 0, which has no text and shows as "0", and its value is a
// placeholder.
export const isReading = (v) => Boolean(v) && v.unit !== '0';

const VALID_DELIMITERS = new Set([0x01, 0x02, 0x06, 0x81, 0x82, 0x86]);
const REPLY_DELIMITERS = new Set([0x06, 0x86, 0x01, 0x81]);

const bytesOf = (hex) => (hex && /^([0-9a-f]{2})+$/i.test(hex) ? hex.match(/../g).map((b) => parseInt(b, 16)) : []);

// One frame: { command, isReply, responseCode, deviceStatus, data, checksumValid }, or null when
// the bytes hold no whole frame: a reply cut off before its check byte is none, and its log
// entry's error ("Parse failed") tells what came.
export function parseFrame(hex) {
  const b = bytesOf(hex);
  let i = 0;
  while (i < b.length && b[i] === 0xff) i++;
  if (i >= b.length || !VALID_DELIMITERS.has(b[i])) return null;
  const start = i;
  const delimiter = b[i++];
  i += delimiter & 0x80 ? 5 : 1;
  if (i + 2 > b.length) return null;
  const command = b[i++];
  const count = b[i++];
  const end = i + count; // where the check byte stands
  if (end >= b.length) return null;
  const body = b.slice(i, end);
  let xor = 0;
  for (let k = start; k < end; k++) xor ^= b[k];
  const isReply = REPLY_DELIMITERS.has(delimiter);
  const withStatus = isReply && body.length >= 2;
  return {
    command,
    isReply,
    responseCode: withStatus ? body[0] : 0,
    deviceStatus: withStatus ? body[1] : 0,
    data: withStatus ? body.slice(2) : body,
    checksumValid: b[end] === xor,
  };
}

const float = (d, o) => new DataView(new Uint8Array(d.slice(o, o + 4)).buffer).getFloat32(0, false);
const uint = (d, o, n) => d.slice(o, o + n).reduce((v, x) => v * 256 + x, 0);

// The decoded fields of a reply's data, as [label, text] pairs; empty for an unknown command or
// too few bytes.
export function decodeFields(command, d) {
  const f = (o, decimals) => fmtNum(float(d, o), decimals);
  switch (command) {
    case 0:
      return d.length < 12 ? [] : [['Manufacturer', `0x${uint(d, 1, 1).toString(16).padStart(2, '0')}`], ['Device type', `0x${uint(d, 2, 1).toString(16).padStart(2, '0')}`], ['Device id', String(uint(d, 9, 3))]];
    case 1:
      return d.length < 5 ? [] : [['PV', `${f(1, 4)} ${unitText(d[0])}`]];
    case 2:
      return d.length < 8 ? [] : [['Loop current', `${f(0, 4)} mA`], ['Percent of range', `${f(4, 4)} %`]];
    case 3:
      return d.length < 24 ? [] : [['Loop current', `${f(0, 4)} mA`], ['PV', `${f(5, 4)} ${unitText(d[4])}`], ['SV', `${f(10, 4)} ${unitText(d[9])}`], ['TV', `${f(15, 4)} ${unitText(d[14])}`], ['QV', `${f(20, 4)} ${unitText(d[19])}`]];
    case 147:
      return d.length < 16 ? [] : [['Water', `${f(0, 3)} pF`], ['Oil', `${f(4, 3)} pF`], ['Water temp', `${f(8, 2)} \u00b0C`], ['Oil temp', `${f(12, 2)} \u00b0C`]];
    case 151:
      return d.length < 14 ? [] : [['Sensor status', `0x${d[0].toString(16).padStart(2, '0')}`], ['Error code', `0x${d[1].toString(16).padStart(2, '0')}`], ['Warning code', `0x${d[2].toString(16).padStart(2, '0')}`], ['Sensor voltage', `${f(3, 3)} V`], ['Sensor temp', `${f(7, 2)} \u00b0C`], ...(d.length >= 15 ? [['Measurements', String(uint(d, 11, 4))]] : [])];
    default:
      return [];
  }
}

// One transaction log entry, read: the request's command, and the reply's verdicts.
export function readTransaction(t) {
  const request = parseFrame(t.tx);
  const reply = parseFrame(t.rx);
  const command = request?.command ?? reply?.command ?? null;
  return {
    command,
    name: command === null ? '' : COMMAND_NAMES[command] ?? `Command ${command}`,
    reply,
    response: reply ? describeResponse(reply.responseCode) : t.error || 'No response',
    checksum: reply ? (reply.checksumValid ? 'pass' : 'fail') : null,
    flags: reply ? describeStatus(reply.deviceStatus) : [],
    fields: reply && reply.checksumValid && reply.responseCode === 0 ? decodeFields(reply.command, reply.data) : [],
  };
}
