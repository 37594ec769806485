// SPDX-License-Identifier: GPL-3.0-or-later
// ESLint for the extension, in the manner of GNOME Shell's own extensions: GJS's
// globals, ES modules for lib/, the 45+ entry points and the tests, the script form
// for the 43/44 entry points and the legacy package test. extension/lint/run-eslint
// runs it with the pinned ESLint of package.json.
import js from '@eslint/js';

const gjsGlobals = {
    ARGV: 'readonly',
    TextDecoder: 'readonly',
    TextEncoder: 'readonly',
    clearInterval: 'readonly',
    clearTimeout: 'readonly',
    console: 'readonly',
    global: 'readonly',
    globalThis: 'readonly',
    imports: 'readonly',
    log: 'readonly',
    logError: 'readonly',
    print: 'readonly',
    printerr: 'readonly',
    setInterval: 'readonly',
    setTimeout: 'readonly',
};

const style = {
    'array-bracket-spacing': ['error', 'never'],
    'arrow-parens': ['error', 'as-needed'],
    'arrow-spacing': 'error',
    'block-spacing': 'error',
    'brace-style': ['error', '1tbs', {allowSingleLine: true}],
    'comma-dangle': ['error', 'always-multiline'],
    'comma-spacing': 'error',
    'eol-last': 'error',
    'eqeqeq': ['error', 'always', {null: 'ignore'}],
    'func-call-spacing': 'error',
    'indent': ['error', 4, {SwitchCase: 0, ignoredNodes: ['CallExpression > ClassExpression']}],
    'key-spacing': 'error',
    'keyword-spacing': 'error',
    'no-await-in-loop': 'error',
    'no-console': 'off',
    'no-multiple-empty-lines': ['error', {max: 1}],
    'no-prototype-builtins': 'off',
    'no-trailing-spaces': 'error',
    'no-unused-vars': ['error', {argsIgnorePattern: '^_', varsIgnorePattern: '^_'}],
    'no-var': 'error',
    'object-curly-spacing': ['error', 'never'],
    'prefer-arrow-callback': 'error',
    'prefer-const': 'error',
    'prefer-template': 'error',
    'quotes': ['error', 'single', {avoidEscape: true}],
    'semi': ['error', 'always'],
    'space-before-blocks': 'error',
    'space-before-function-paren': ['error', {named: 'never', anonymous: 'always', asyncArrow: 'always'}],
    'space-infix-ops': 'error',
};

export default [
    {ignores: ['node_modules/']},
    js.configs.recommended,
    {
        files: ['**/*.js'],
        languageOptions: {ecmaVersion: 2022, sourceType: 'module', globals: gjsGlobals},
        rules: style,
    },
    {
        // Loaded through GNOME Shell 43/44's imports.* and gjs without -m.
        files: ['src/legacy/*.js', 'tests/legacy_package_test.js'],
        languageOptions: {sourceType: 'script'},
    },
];
