
export default class WindowRaiserExtension extends Extension {
    enable() {
        this._raiser = new WindowRaiser();
        this._raiser.enable();
    }

    disable() {
        this._raiser.disable();
        this._raiser = null;
    }
}
