// zmodem.js ships no types: the page uses it as it documents, untyped.
declare module 'zmodem.js/src/zmodem_browser.js' {
  const Zmodem: any;
  export default Zmodem;
}
