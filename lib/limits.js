'use strict';
// The JavaScript side of the module file's one table of limits
// (limits() of QuorvexMeasure.node): every numeric option's range and the
// texts of its refusals come from it, so a limit is stated once.

// The test of one limit of the table: a number in its range (or among its
// choices), whole if it must be.
function within({ min, max, integer, choices }) {
  if (choices) return (v) => typeof v === 'number' && choices.includes(v);
  return (v) => typeof v === 'number' && v >= min && v <= max && (!integer || Number.isInteger(v));
}

// What a value must be, as the refusals say it: "a number of seconds from
// 0.5 to 60", or "44100, 48000, 88200 or 96000".
function describe({ min, max, kind, choices }) {
  if (choices) return `${choices.slice(0, -1).join(', ')} or ${choices[choices.length - 1]}`;
  return `${kind} from ${min} to ${max}`;
}

module.exports = function limitsApi(binding) {
  let table = null;
  const all = () => table || (table = binding().limits());
  const limit = (name) => {
    const found = all().find((l) => l.name === name);
    if (!found) throw new Error(`no limit named ${name}`);
    return found;
  };
  return {
    all,
    limit,
    within: (name) => within(limit(name)),
    describe: (name) => describe(limit(name)),
    // Throws a TypeError for a value that is not a number, a RangeError for
    // one outside the limit; `option` names it in the text.
    check(name, value, option = name, extra = '') {
      const l = limit(name);
      if (within(l)(value)) return value;
      const Kind = typeof value === 'number' ? RangeError : TypeError;
      throw new Kind(`${option} must be ${describe(l)}${extra}, not ${String(value)}`);
    },
  };
};
module.exports.within = within;
module.exports.describe = describe;
