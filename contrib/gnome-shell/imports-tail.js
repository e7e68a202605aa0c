
class Extension {
    enable() {
        this._raiser = new WindowRaiser();
        this._raiser.enable();
    }

    disable() {
        this._raiser.disable();
        this._raiser = null;
    }
}

function init() {
    return new Extension();
}
